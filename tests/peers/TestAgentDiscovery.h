// The test agent's answers to the server's discovery questions: its name and
// keys (0x300), its module versions and edition (0x301), its priority
// (0x511), its disks one per question (0x500), its volumes one per question
// (0x400, each with the volume signature the agent computes itself from its
// disk's signature and the partition's place) and its running jobs (0x700).
// Every question is recorded, so that a test can check the order in which
// the server asked.
//
// A disk may be answered from an image file: its signature is then the one
// the image's partition table bears (the little-endian word at byte 440),
// read at every question, plus the hash of the agent's name when the agent
// reports its disks in that form. When the server says a disk's layout
// changed (0x510), the responder reads its images again, tells the test of
// every disk whose signature changed, and announces the change (0x1250) so
// that the server asks for the disks again.
#pragma once

#include "TestAgent.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qvpeer {

struct DiscoveryDisk {
  uint32_t signature = 0;
  uint64_t sectors = 0;
  uint64_t cylinders = 0;
  uint32_t tracksPerCylinder = 255;
  uint32_t sectorsPerTrack = 63;
  uint32_t clusterStatus = 0;  // 0 none, 1 cluster disk, 2 not readable
  std::string name;
  std::string image = "";    // when set, the signature comes from this image's table
  bool nameHashed = false;   // the image's signature plus the hash of the agent's name
};

// A simple volume: one partition of a disk.
struct DiscoveryVolume {
  std::string name;
  uint32_t diskSignature = 0;
  uint64_t startSector = 0;
  uint64_t sectors = 0;
};

struct DiscoveryJob {
  uint32_t id = 0, previous = 0, type = 0;
};

struct DiscoveryProfile {
  std::string name = "testagent";
  // The key items after the name, each after a "|".
  std::string keys = "|Agent OS=Linux 5.10 x86_64#kernel|SAN Enabled=false|Use Filter=TRUE";
  // Module version texts joined by "~".
  std::string versions = "[17][6]/[1]/[4].[1][0][QuorvaneAgentLinux]";
  uint32_t edition = 1;
  uint32_t priority = 200;
  std::vector<DiscoveryDisk> disks;
  std::vector<DiscoveryVolume> volumes;
  std::vector<DiscoveryJob> jobs;
  uint32_t address = 0;  // the agent's own IPv4 address (host order) for the disk replies
  std::vector<uint32_t> unanswered;  // questions recorded but not answered
  // The database questions of a Windows agent (0x620, 0x630, 0x640) get
  // "none"; off when another responder answers them.
  bool answerNoDatabases = true;
};

// The signature of a simple volume: the partition's signature plus one, the
// partition's being the two halves of (disk signature + start) x size XORed.
uint32_t SimpleVolumeSignature(uint32_t diskSignature, uint64_t startSector, uint64_t sectors);

// The hash an agent adds to its disks' signatures: the CRC-32 register over
// the text's bytes from all ones, not complemented at the end.
uint32_t NameHash(const std::string& text);

// The signature the agent reports for the disk: the image's table signature
// (plus the name's hash when asked) for a disk with an image, else its fixed
// one; 0 when the image can't be read.
uint32_t ReportedSignature(const DiscoveryDisk& disk, const std::string& agentName);

// A reply record: number, the code, 32-bit words and 64-bit words at their
// byte offsets of the arguments, then the extra bytes.
Bytes ReplyRecord(uint32_t number, uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words,
                  const std::vector<std::pair<uint32_t, uint64_t>>& wide, const std::string& extra);

class DiscoveryResponder {
 public:
  // Answers the agent's discovery questions from now on.
  DiscoveryResponder(TestAgent& agent, DiscoveryProfile profile);
  // The codes of the questions asked so far, in order.
  std::vector<uint32_t> Questions();
  bool WaitQuestions(size_t n, int timeoutMs);
  // Sends a log line (0x6000) with the text as its extra bytes.
  bool SendLogLine(const std::string& text);
  // Sends a record with a code of the caller's and optional extra bytes.
  bool Send(uint32_t code, const std::vector<std::pair<uint32_t, uint32_t>>& words = {}, const std::string& extra = "");
  // Called on the link's reader thread, before the answer that reports it
  // goes out, with the old and the new signature of every image disk whose
  // reported signature changed.
  using DiskChanged = std::function<void(uint32_t oldSignature, uint32_t newSignature, const std::string& image)>;
  void OnDiskChanged(DiskChanged callback);

 private:
  void OnCommand(const Bytes& data);
  // The signatures to report now; tells the test of those that changed.
  std::vector<uint32_t> Refresh();
  TestAgent& m_agent;
  const DiscoveryProfile m_profile;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<uint32_t> m_questions;
  uint32_t m_number = 1;
  std::vector<uint32_t> m_reported;  // per disk, the signature last reported
  DiskChanged m_onDiskChanged;
};

}  // namespace qvpeer
