// The test agent's disk data connection: it connects to the server's disk
// channel port from its own loop-back address and serves disk image files,
// one per 32-bit disk signature. Written on its own from the wire format
// (big-endian words, 32-byte requests, 24-byte reply heads), so that it checks
// the server rather than mirroring it.
//
// A read request is answered in pieces of at most 32 sectors (or the sizes a
// test sets), each with a status word; a write frame is written to the image
// and acknowledged with its sector count once it is there. Write frames are
// received on one thread and written on another, so that the connection is
// read while the image is written; their replies keep the order of the
// requests. Switches make it misbehave: silent
// (answers nothing), slow half-frames (each reply sent in two halves with a
// pause), bad signatures and oversize lengths in reply heads. Every request
// the server sent is kept for the test to inspect. Reads of a chosen range
// can be held unanswered, the others served meanwhile, until the test
// releases them.
//
// ServeDisksOverLink answers the same reads and writes when they come over
// the agent link as commands 0x7000 and 0x7100, through a TestAgent.
//
// An ActivityLog given to the disk agent and to the agent's responders keeps,
// in arrival order, every write and every command they handled, so that a
// test sees what the server did in which order.
#pragma once

#include "TestAgent.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <sys/uio.h>
#include <string>
#include <thread>
#include <vector>

namespace qvpeer {

constexpr uint32_t kDiskSignature = 0xFAFBFCFDu;
constexpr uint32_t kDiskRead = 0x77, kDiskWrite = 0x88;
constexpr uint32_t kSectorBytes = 512;
constexpr uint32_t kMaxPieceSectors = 32;

// A request as the server sent it.
struct DiskRequest {
  uint32_t signature = 0, operation = 0, id = 0, disk = 0, sectors = 0, reserved = 0;
  uint64_t start = 0;
  Bytes raw;  // the 32 header bytes
};

struct DiskChannelOptions {
  std::string bindAddress = "127.0.0.2";
  bool silent = false;                 // keep requests, answer none
  std::vector<uint32_t> pieceSectors;  // sizes of a read's pieces in order; empty: 32 at a time
  int failPiece = -1;                  // this piece of every read carries status 0
  int slowHalfMs = 0;                  // each reply goes out in two halves this far apart
  bool badSignature = false;           // reply heads start with a wrong signature
  bool oversize = false;               // reply heads announce 16,385 data bytes
};

// One reply head of our own coding: signature, length, operation, id, status, offset.
Bytes DiskReplyHead(uint32_t length, uint32_t operation, uint32_t id, uint32_t status, uint32_t offset,
                    uint32_t signature = kDiskSignature);

// What an agent pushes on its data connection, in its own coding: reply heads
// with operation 0x77 whose offset word is a marker.
constexpr uint32_t kMarkerContinuous = 0xFFFFFFB3u, kMarkerCow = 0xFFFFFFF9u, kMarkerQuickCow = 0xFFFFFFF4u;
constexpr uint32_t kChunkBytes = 16384;
// A continuous-data message: the text in the first 512 data bytes (zero
// padded), the data after it.
Bytes ContinuousFrame(const std::string& text, const Bytes& data = {});
// One chunk of a transaction: kind 0 first, 1 following, 2 last (3: a quick
// transaction's finalising frame, whose id is the job).
Bytes CowChunk(uint32_t marker, uint32_t id, uint32_t kind, const Bytes& data);
// The record that opens a copy-on-write or quick copy-on-write transaction
// (code 0x2000, sub-code 1024), in wire order.
Bytes CowRecord(uint32_t job, uint32_t cow, uint32_t disk, uint32_t queueLength, uint64_t firstSector);
// A stream cut into chunks of at most 16,384 bytes: the first of kind 0, the
// last of kind 2 (empty when the stream fits the first), those between of
// kind 1.
std::vector<Bytes> CowTransaction(uint32_t marker, uint32_t id, const Bytes& stream);
// A quick transaction: the record as the first chunk, then one 16 KB block
// per chunk, the last of kind 2.
std::vector<Bytes> QuickCowTransaction(uint32_t id, const Bytes& record, const std::vector<Bytes>& blocks);

// One entry of an ActivityLog: a command of the server (its code), or a
// write (disk, first sector, count, and whether its first 512 bytes were all
// zero).
struct Activity {
  bool write = false;
  uint32_t code = 0;
  uint32_t disk = 0;
  uint64_t start = 0;
  uint32_t sectors = 0;
  bool firstSectorZero = false;
};

class ActivityLog {
 public:
  void Command(uint32_t code);
  // Logged when it arrives, before it is written and acknowledged.
  void Write(uint32_t disk, uint64_t start, uint32_t sectors, const uint8_t* data, size_t length);
  std::vector<Activity> Entries();

 private:
  std::mutex m_lock;
  std::vector<Activity> m_entries;
};

class DiskChannelAgent {
 public:
  explicit DiskChannelAgent(DiskChannelOptions options = {});
  ~DiskChannelAgent();
  DiskChannelAgent(const DiskChannelAgent&) = delete;
  DiskChannelAgent& operator=(const DiskChannelAgent&) = delete;

  // Serves an image file for a disk signature.
  void AddDisk(uint32_t signature, const std::string& imagePath);
  // Connects from the bound address; a previous connection is closed first.
  bool Connect(uint16_t port, const std::string& server = "127.0.0.1");
  void Close();
  bool Connected();
  // True once the server closed the connection.
  bool WaitClosed(int timeoutMs);

  // Writes bytes of the caller's on the connection.
  bool SendRaw(const Bytes& bytes);
  // Requests received so far, and a wait for n of them.
  std::vector<DiskRequest> Requests();
  bool WaitRequests(size_t n, int timeoutMs);
  void SetOptions(const DiskChannelOptions& options);
  // Writes are logged there from now on (the log outlives the agent).
  void SetLog(ActivityLog* log);
  ActivityLog* Log();

  // The image's bytes of a disk (for comparisons).
  Bytes ReadImage(uint32_t signature, uint64_t start, uint32_t sectors);
  bool WriteImage(uint32_t signature, uint64_t start, const uint8_t* data, uint32_t sectors);

  // A write with quick copy-on-write for a job: the 16 KB block at the
  // sector (32 sectors) is pushed as it is now, as a quick transaction
  // naming the job and its COW ID, before the new bytes go into the image;
  // no other frame goes out between the two. False when it could not be
  // sent or written.
  bool QuickCowWrite(uint32_t job, uint32_t cow, uint32_t signature, uint64_t sector, const uint8_t* data);
  // The job's finalising frame: its quick copy-on-write has ended.
  bool QuickCowFinalise(uint32_t job);

  // Continuous protection of a job over one disk, as an agent gives it:
  // from StartContinuous on, each ContinuousWrite writes the image and sends
  // a header-only record (82) for each piece of at most 31 sectors (what a
  // data record carries), naming the sectors, their checksum and the
  // write's relative time (twice the milliseconds since the start, made
  // unique); the sectors are kept until the server answers for the record:
  // 277 sends them in a data record (83), 276 drops them. The server's 768,
  // or EndContinuous (769 when completed, else 768), ends it; writes after
  // the end go to the image alone. The clock can be set by the test, so
  // that writes fall at chosen moments.
  void StartContinuous(uint32_t job, uint32_t signature);
  bool ContinuousWrite(uint64_t sector, const uint8_t* data, uint32_t sectors);
  bool EndContinuous(bool completed);
  // The relative time from now on (milliseconds since the start).
  void SetContinuousClockMs(uint32_t ms);
  // Records whose sectors are still kept, and a wait until none is.
  size_t KeptRecords();
  bool WaitNoKeptRecords(int timeoutMs);
  // Records sent so far (headers and data records).
  size_t ContinuousHeadersSent();
  size_t ContinuousDataSent();

  // Holds the next `count` read requests of the disk that overlap the
  // sectors [start, start + sectors): they stay unanswered while the reader
  // goes on serving every other request, until the test releases them.
  void HoldReads(uint32_t signature, uint64_t start, uint32_t sectors, size_t count = 1);
  // True once a read of the disk overlapping the range is held.
  bool WaitHeld(uint32_t signature, uint64_t start, uint32_t sectors, int timeoutMs);
  // Answers the held reads of the disk that overlap the range, with the
  // image's contents as they are now (not as they were when requested); how
  // many were answered. Holds of the range not yet used stay.
  size_t ReleaseHeld(uint32_t signature, uint64_t start, uint32_t sectors);

 private:
  void ReaderLoop(int fd);
  // Answers a request (a write's data given). With `batch`, plain replies are
  // added to it for the reader to send together; slow halves go out at once.
  void Answer(int fd, const DiskRequest& r, const uint8_t* data, size_t length, Bytes* batch = nullptr);
  // An image's file, opened on first use and kept open while the disk is
  // served (a replaced path opens the new file; a user still holding the old
  // one keeps it until done).
  struct ImageFile {
    int fd = -1;
    // The same file opened for direct writes (past the page cache), or -1
    // where the file system refuses them.
    int directFd = -1;
    std::mutex lock;                      // guards the range below
    uint64_t dirtyFrom = 0, dirtyTo = 0;  // written, its write-back not yet asked for
    ~ImageFile();
  };
  // Written bytes go to the kernel's write-back as they come, as a real
  // agent's disk writes go out behind it, so that the flush that ends a
  // restore finds little left to write: each image's contiguous written
  // range is handed on once it holds 16 MiB or a write lands elsewhere, and
  // a thread of its own starts their write-back, so that neither the reader
  // nor the link waits for the disk.
  void WrittenBehind(const std::shared_ptr<ImageFile>& f, uint64_t offset, uint64_t bytes);
  void WriteBehindLoop();
  struct DirtyRange {
    std::shared_ptr<ImageFile> file;
    uint64_t from, to;
  };
  std::mutex m_behindLock;
  std::condition_variable m_behindChanged;
  std::deque<DirtyRange> m_behind;  // under m_behindLock
  bool m_behindStop = false;        // under m_behindLock
  std::thread m_behindThread;
  std::shared_ptr<ImageFile> Image(uint32_t signature);
  // Writes the parts one after another from the sector on, with one call;
  // `direct` writes them past the page cache where the image allows it (the
  // parts then lie on 4096-byte boundaries in memory).
  bool WriteImageParts(uint32_t signature, uint64_t start, const iovec* parts, int count, size_t bytes,
                       bool direct = false);
  // Runs of write frames copied out of the receive buffer, and the thread
  // that writes them and sends their replies (one per connection).
  struct WriteRun;
  class RunWriter;
  bool Write(int fd, const Bytes& bytes, int slowHalfMs);

  DiskChannelOptions m_options;
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::mutex m_writeLock;
  std::map<uint32_t, std::string> m_disks;
  std::map<uint32_t, std::shared_ptr<ImageFile>> m_images;  // under m_lock
  int m_fd = -1;
  bool m_closed = true;
  std::thread m_reader;
  std::deque<DiskRequest> m_requests;
  ActivityLog* m_log = nullptr;
  uint32_t m_nextTransaction = 0x51000;  // under m_writeLock

  struct HeldRange {
    uint32_t disk;
    uint64_t start;
    uint32_t sectors;
    size_t count;  // requests still to hold
  };
  // Under m_lock: whether the reader holds the request (and keeps it).
  bool HoldLocked(const DiskRequest& r);
  std::vector<HeldRange> m_holds;     // under m_lock
  std::vector<DiskRequest> m_held;    // under m_lock

  // Continuous protection, under m_lock.
  struct KeptRecord {
    std::string text;  // the data record's text
    Bytes data;
  };
  // The server's answer for a record: 276, 277 or 768.
  void ContinuousCommand(int fd, const DiskRequest& r);
  std::string ContinuousText(uint32_t command, int32_t dataId, uint64_t sector, uint32_t sectors, uint32_t alloc,
                             uint32_t crc, uint32_t time);
  bool m_continuous = false;
  uint32_t m_continuousJob = 0, m_continuousDisk = 0;
  int32_t m_nextDataId = 1;
  uint32_t m_lastTime = 0;  // the last record's time value
  bool m_timed = false;     // a record was timed since the start
  bool m_clockSet = false;
  uint32_t m_clockMs = 0;
  std::chrono::steady_clock::time_point m_continuousStart;
  std::map<int32_t, KeptRecord> m_kept;
  size_t m_headersSent = 0, m_dataSent = 0;
};

// Answers 0x7000 and 0x7100 that reach the TestAgent with 0x7001 and 0x7101
// from and to the images of the DiskChannelAgent, which must outlive the
// agent's connection.
void ServeDisksOverLink(TestAgent& agent, DiskChannelAgent& disks);

}  // namespace qvpeer
