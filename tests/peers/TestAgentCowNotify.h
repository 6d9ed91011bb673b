// The test agent's side of regular copy-on-write, in its own coding: while a
// snapshot runs without quick copy-on-write, every write into its image keeps
// the former contents of the sectors it overwrites and is reported with a
// notification (0x2000, sub-type 0x100) in one part or several, carrying a
// big-endian CRC-32 of every sector's old contents (read range) and new
// contents (write range). On an accept (0x2010/0x200) it sends the preserved
// sectors asked for as a buffer transaction "8192" (the 0x2000/0x400 record,
// then the sectors); on a discard (0x2010/0x300) it drops them. Each of
// these can be delayed, repeated or withheld, and parts and data can be sent
// by hand.
//
// For a run end to end the peer writes into a disk that a DiskChannelAgent
// serves (the bytes the server reads), follows the server's monitor-control
// commands to know when a snapshot starts and ends and which sectors it must
// still preserve, and a writer thread rewrites random sectors of a range at a
// set pace while it runs.
#pragma once

#include "TestAgent.h"
#include "TestAgentDiskChannel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace qvpeer {

constexpr uint32_t kCowSectorBytes = 512;

// CRC-32 of one sector (reflected, polynomial 0xEDB88320, started and ended
// inverted).
uint32_t SectorCrc(const uint8_t* p, size_t n = kCowSectorBytes);

// One part of a notification as it goes on the wire.
struct CowNotifyPart {
  uint32_t job = 0, cow = 0, disk = 0;
  uint64_t readStart = 0, writeStart = 0;
  uint32_t readLength = 0, writeLength = 0;  // without the flag bits
  bool first = true, last = true;
  std::vector<uint32_t> signatures;  // read range's, then write range's
};
// The command data of a part: the record and the signatures as extra bytes.
Bytes CowNotificationCommand(const CowNotifyPart& p);
// The 0x2000/0x400 record announcing preserved sectors.
Bytes CowDataRecord(uint32_t job, uint32_t cow, uint32_t disk, uint32_t readID, uint64_t first, uint32_t count);

// A copy-on-write command of the server (0x2010).
struct CowServerCommand {
  uint32_t kind = 0;  // 0x110 acknowledge, 0x200 accept, 0x300 discard
  uint32_t job = 0, cow = 0, disk = 0, readID = 0;
  uint64_t start = 0, writeStart = 0;
  uint32_t length = 0, writeLength = 0;
};

// What the writer does: writes of 1 to maxSectors sectors at random places
// of [first, first + sectors), each reported in 1 to maxParts parts; a share
// of them rewrites sectors an earlier write changed (the same range again).
struct CowWriterOptions {
  uint64_t first = 0, sectors = 0;
  uint32_t maxSectors = 48;
  int maxParts = 3;
  int repeatPercent = 20;
  uint64_t bytesPerSecond = 0;  // pace; 0: as fast as it can
  size_t writes = 0;            // stops after this many (0: when told)
  uint32_t seed = 1;
};

// A piece of a write reported under one COW ID.
struct CowReported {
  uint32_t cow = 0;
  uint64_t sector = 0;
  uint32_t count = 0;
};
// One write the writer made: the sectors it changed, and the pieces of them
// reported (none when the server no longer needed any of them preserved).
struct CowWrite {
  uint64_t sector = 0;
  uint32_t count = 0;
  std::vector<CowReported> reported;
};

// How the agent sends one kind of message.
struct CowSendBehaviour {
  int delayMs = 0;        // wait this long first
  bool repeat = false;    // send it twice
  bool withhold = false;  // do not send it
};

class CowNotifyPeer {
 public:
  // An image of the given sectors of a disk; installs its handler on the
  // agent, whose reader thread must stop before this peer goes.
  CowNotifyPeer(TestAgent& agent, uint32_t disk, uint64_t sectors);
  ~CowNotifyPeer();
  CowNotifyPeer(const CowNotifyPeer&) = delete;
  CowNotifyPeer& operator=(const CowNotifyPeer&) = delete;
  // Stops the sending of delayed messages (before the agent goes); what waits
  // is dropped.
  void Stop();

  // A snapshot of the job: writes are reported unless it uses quick
  // copy-on-write, all of their sectors until a command gives a cover.
  void StartSnapshot(uint32_t job, bool quickCow = false);
  void StopSnapshot();
  // Writes whole sectors into the image; during a snapshot without quick
  // copy-on-write keeps the former contents under a new COW ID and reports
  // the write in the given number of parts: only the sectors the server
  // still has preserved (all of them until it sends a cover), a piece per
  // range of the cover under its own COW ID. The first COW ID, or 0 when
  // nothing was reported.
  uint32_t Write(uint64_t sector, const Bytes& data, int parts = 1);
  Bytes Image();
  Bytes Sectors(uint64_t sector, uint32_t count);

  // From now on the image is the disk the disk agent serves under the
  // signature (which must outlive this peer's writes).
  void UseDisk(DiskChannelAgent& disks, uint32_t signature);
  // Follows the server's monitor-control commands (0x1010): a start (0x1001)
  // begins a snapshot of its job, quick when its word at 72 says so, and
  // preserves the sectors of its cover entries on this peer's disk; a refine
  // (0x1003) narrows them to its own cover entries, or to nothing when its
  // length is 0, and returns only once every notification of an earlier
  // write has gone out; an end (0x2001, 0x2002) ends the snapshot. Make this
  // peer before the responder that answers them, so that its reply follows.
  void FollowCowControl();
  bool WaitSnapshot(int timeoutMs);

  // The writer: writes only while a snapshot runs, until it made its writes
  // or is stopped.
  void StartWriter(const CowWriterOptions& o);
  void StopWriter();
  bool WaitWriter(int timeoutMs);
  std::vector<CowWrite> Writes();

  void SetNotificationBehaviour(const CowSendBehaviour& b);
  void SetDataBehaviour(const CowSendBehaviour& b);

  // By hand: one notification part; preserved sectors for a read (a buffer
  // transaction of the record and the bytes as given).
  bool SendPart(const CowNotifyPart& p);
  bool SendData(uint32_t job, uint32_t cow, uint32_t readID, uint64_t start, uint32_t announced, const Bytes& bytes);

  // A mark request of the job over [start, start + length) of this peer's
  // disk: every piece of a write it still preserves there is reported again
  // (read and write range the piece inside the run, its old and current
  // signatures) under its COW ID, sent before this returns. The parts sent.
  size_t ReportPreserved(uint32_t job, uint32_t disk, uint64_t start, uint32_t length);

  // The server's 0x2010 commands received, in order.
  std::vector<CowServerCommand> Received();
  bool WaitReceived(uint32_t kind, size_t n, int timeoutMs);
  // Sectors preserved and not yet discarded; COW IDs whose data was sent.
  size_t PreservedSectors();
  std::vector<uint32_t> DataSent();

 private:
  struct Preserved {
    uint32_t job;
    uint64_t start;
    std::vector<Bytes> sectors;
  };
  void OnCommand(const Bytes& c);
  void OnMonitorControl(const Bytes& c);
  void Later(const CowSendBehaviour& b, std::function<void()> f);
  void QueueLocked(const CowSendBehaviour& b, std::function<void()> f);
  bool WriteAndReport(uint64_t sector, const Bytes& data, int parts, CowWrite* pWrite);
  // The ranges of [sector, sector + count) the server still has preserved.
  std::vector<std::pair<uint64_t, uint64_t>> PreservedPiecesLocked(uint64_t sector, uint32_t count) const;
  void WorkerLoop();
  void WriterLoop(CowWriterOptions o);

  TestAgent& m_agent;
  uint32_t m_disk;
  std::mutex m_lock;
  std::condition_variable m_changed;
  Bytes m_image;
  uint32_t m_job = 0;
  bool m_snapshot = false, m_quick = false;
  uint32_t m_nextCow = 0x51;
  std::map<uint32_t, Preserved> m_preserved;
  std::vector<CowServerCommand> m_received;
  std::vector<uint32_t> m_dataSent;
  CowSendBehaviour m_notification, m_data;
  // Delayed sends, run in order by the worker.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> m_work;
  bool m_stop = false;
  std::thread m_worker;
  DiskChannelAgent* m_disks = nullptr;
  uint32_t m_diskSignature = 0;
  bool m_follow = false;
  // The sectors to preserve, [first, end) on this peer's disk, once the
  // server sent a cover (before that, every sector).
  bool m_coverKnown = false;
  std::vector<std::pair<uint64_t, uint64_t>> m_cover;
  // Notifications queued and sent so far (the worker sends in queue order).
  uint64_t m_notificationsQueued = 0, m_notificationsSent = 0;
  std::vector<CowWrite> m_writes;
  bool m_writerDone = false;
  std::atomic<bool> m_writerStop{false};
  std::thread m_writer;
};

}  // namespace qvpeer
