#include "TestAgentDiskChannel.h"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qvpeer {

namespace {

uint64_t GetBe64(const uint8_t* p) { return (uint64_t(GetBe32(p)) << 32) | GetBe32(p + 4); }

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Bytes DiskReplyHead(uint32_t length, uint32_t operation, uint32_t id, uint32_t status, uint32_t offset,
                    uint32_t signature) {
  Bytes out;
  PutBe32(out, signature);
  PutBe32(out, length);
  PutBe32(out, operation);
  PutBe32(out, id);
  PutBe32(out, status);
  PutBe32(out, offset);
  return out;
}

Bytes ContinuousFrame(const std::string& text, const Bytes& data) {
  Bytes out = DiskReplyHead(static_cast<uint32_t>(512 + data.size()), kDiskRead, 0, 0, kMarkerContinuous);
  Bytes body(512, 0);
  memcpy(body.data(), text.data(), text.size() < 512 ? text.size() : 512);
  out.insert(out.end(), body.begin(), body.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes CowChunk(uint32_t marker, uint32_t id, uint32_t kind, const Bytes& data) {
  Bytes out = DiskReplyHead(static_cast<uint32_t>(data.size()), kDiskRead, id, kind, marker);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes CowRecord(uint32_t job, uint32_t cow, uint32_t disk, uint32_t queueLength, uint64_t firstSector) {
  return CommandRecord(1, 0, 0x2000,
                       {{0, 1024},
                        {4, job},
                        {8, cow},
                        {12, disk},
                        {16, queueLength},
                        {20, static_cast<uint32_t>(firstSector >> 32)},
                        {24, static_cast<uint32_t>(firstSector)}});
}

std::vector<Bytes> CowTransaction(uint32_t marker, uint32_t id, const Bytes& stream) {
  std::vector<Bytes> pieces;
  for (size_t at = 0; at < stream.size(); at += kChunkBytes)
    pieces.emplace_back(stream.begin() + static_cast<long>(at),
                        stream.begin() + static_cast<long>(std::min(stream.size(), at + kChunkBytes)));
  if (pieces.empty()) pieces.emplace_back();
  if (pieces.size() == 1) pieces.emplace_back();  // a last chunk of its own
  std::vector<Bytes> out;
  for (size_t i = 0; i < pieces.size(); ++i)
    out.push_back(CowChunk(marker, id, i == 0 ? 0 : i + 1 == pieces.size() ? 2 : 1, pieces[i]));
  return out;
}

std::vector<Bytes> QuickCowTransaction(uint32_t id, const Bytes& record, const std::vector<Bytes>& blocks) {
  std::vector<Bytes> out{CowChunk(kMarkerQuickCow, id, 0, record)};
  for (size_t i = 0; i < blocks.size(); ++i)
    out.push_back(CowChunk(kMarkerQuickCow, id, i + 1 == blocks.size() ? 2 : 1, blocks[i]));
  return out;
}

DiskChannelAgent::DiskChannelAgent(DiskChannelOptions options) : m_options(std::move(options)) {
  m_behindThread = std::thread([this] { WriteBehindLoop(); });
}

DiskChannelAgent::~DiskChannelAgent() {
  Close();
  {
    std::lock_guard<std::mutex> g(m_behindLock);
    m_behindStop = true;
  }
  m_behindChanged.notify_one();
  m_behindThread.join();
}

void DiskChannelAgent::AddDisk(uint32_t signature, const std::string& imagePath) {
  std::lock_guard<std::mutex> g(m_lock);
  m_disks[signature] = imagePath;
  m_images.erase(signature);  // the next use opens the new path
}

void DiskChannelAgent::SetOptions(const DiskChannelOptions& options) {
  std::lock_guard<std::mutex> g(m_lock);
  m_options = options;
}

bool DiskChannelAgent::Connect(uint16_t port, const std::string& server) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, m_options.bindAddress.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  inet_pton(AF_INET, server.c_str(), &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return false;
  }
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_fd = fd;
    m_closed = false;
  }
  m_reader = std::thread([this, fd] { ReaderLoop(fd); });
  return true;
}

void DiskChannelAgent::Close() {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
    m_fd = -1;
    m_held.clear();  // a closed connection's requests are answered no more
  }
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
  if (m_reader.joinable()) m_reader.join();
  if (fd >= 0) close(fd);
}

bool DiskChannelAgent::Connected() {
  std::lock_guard<std::mutex> g(m_lock);
  return !m_closed;
}

bool DiskChannelAgent::WaitClosed(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [this] { return m_closed; });
}

bool DiskChannelAgent::SendRaw(const Bytes& bytes) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
  }
  if (fd < 0) return false;
  std::lock_guard<std::mutex> w(m_writeLock);
  return WriteAll(fd, bytes.data(), bytes.size());
}

bool DiskChannelAgent::QuickCowWrite(uint32_t job, uint32_t cow, uint32_t signature, uint64_t sector,
                                     const uint8_t* data) {
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
  }
  if (fd < 0) return false;
  std::lock_guard<std::mutex> w(m_writeLock);
  const Bytes old = ReadImage(signature, sector, kChunkBytes / kSectorBytes);
  if (old.size() != kChunkBytes) return false;
  for (const Bytes& frame : QuickCowTransaction(m_nextTransaction++, CowRecord(job, cow, signature, 1, sector), {old}))
    if (!WriteAll(fd, frame.data(), frame.size())) return false;
  return WriteImage(signature, sector, data, kChunkBytes / kSectorBytes);
}

// ---------------------------------------------------------------- continuous protection

namespace {
constexpr uint32_t kContinuousHeader = 0x52, kContinuousData = 0x53;
// The most sectors a data record carries on the channel.
constexpr uint32_t kContinuousRecordSectors = 31;
constexpr uint32_t kDiscardData = 276, kRequestData = 277, kJobStopped = 768, kJobCompleted = 769;
}  // namespace

std::string DiskChannelAgent::ContinuousText(uint32_t command, int32_t dataId, uint64_t sector, uint32_t sectors,
                                             uint32_t alloc, uint32_t crc, uint32_t time) {
  char text[512];
  snprintf(text, sizeof text,
           "Command[0x%x]JOB[%u]DataID[%d]DiskID[0x%x]StartSector[%llu]LengthInSectors[%u]AllocMemSize[%u]"
           "DataSignature[0x%x]UniqeRelativeTimeStamp[%u]dwAbsoluteTimeStampInSecs[%lld]MsgID[%d]",
           command, m_continuousJob, dataId, m_continuousDisk, static_cast<unsigned long long>(sector), sectors, alloc,
           crc, time, static_cast<long long>(::time(nullptr)), dataId);
  return text;
}

void DiskChannelAgent::StartContinuous(uint32_t job, uint32_t signature) {
  std::lock_guard<std::mutex> g(m_lock);
  m_continuous = true;
  m_continuousJob = job;
  m_continuousDisk = signature;
  m_lastTime = 0;
  m_timed = false;
  m_clockSet = false;
  m_continuousStart = std::chrono::steady_clock::now();
  m_kept.clear();
}

void DiskChannelAgent::SetContinuousClockMs(uint32_t ms) {
  std::lock_guard<std::mutex> g(m_lock);
  m_clockSet = true;
  m_clockMs = ms;
}

bool DiskChannelAgent::ContinuousWrite(uint64_t sector, const uint8_t* data, uint32_t sectors) {
  uint32_t disk;
  {
    std::lock_guard<std::mutex> g(m_lock);
    disk = m_continuousDisk;
  }
  if (!WriteImage(disk, sector, data, sectors)) return false;
  // One record for each piece a data record can carry.
  for (uint32_t done = 0; done < sectors;) {
    const uint32_t n = sectors - done < kContinuousRecordSectors ? sectors - done : kContinuousRecordSectors;
    const uint8_t* piece = data + size_t(done) * kSectorBytes;
    Bytes frame;
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!m_continuous) return true;
      const uint32_t ms = m_clockSet ? m_clockMs
                                     : static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 std::chrono::steady_clock::now() - m_continuousStart)
                                                                 .count());
      uint32_t time = 2 * ms;
      if (m_timed && time <= m_lastTime) time = m_lastTime + 1;
      m_timed = true;
      m_lastTime = time;
      const int32_t id = m_nextDataId++;
      const size_t bytes = size_t(n) * kSectorBytes;
      const uint32_t crc = LinkCrc(piece, bytes);
      KeptRecord& k = m_kept[id];
      k.data.assign(piece, piece + bytes);
      k.text = ContinuousText(kContinuousData, id, sector + done, n, static_cast<uint32_t>(bytes), crc, time);
      frame = ContinuousFrame(ContinuousText(kContinuousHeader, id, sector + done, n, 0, crc, time));
      ++m_headersSent;
    }
    if (!SendRaw(frame)) return false;
    done += n;
  }
  return true;
}

bool DiskChannelAgent::EndContinuous(bool completed) {
  uint32_t job;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_continuous) return false;
    m_continuous = false;
    job = m_continuousJob;
  }
  char text[64];
  snprintf(text, sizeof text, "Command[0x%x]JOB[%u]", completed ? kJobCompleted : kJobStopped, job);
  return SendRaw(ContinuousFrame(text));
}

void DiskChannelAgent::ContinuousCommand(int fd, const DiskRequest& r) {
  Bytes frame;
  {
    std::lock_guard<std::mutex> g(m_lock);
    if (r.id == kJobStopped) {
      if (r.disk == m_continuousJob) m_continuous = false;
    } else if (r.id == kDiscardData || r.id == kRequestData) {
      auto i = m_kept.find(static_cast<int32_t>(r.disk));
      if (i == m_kept.end()) return;
      if (r.id == kRequestData) {
        frame = ContinuousFrame(i->second.text, i->second.data);
        ++m_dataSent;
      }
      m_kept.erase(i);
    }
  }
  m_changed.notify_all();
  if (!frame.empty()) Write(fd, frame, 0);
}

size_t DiskChannelAgent::KeptRecords() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_kept.size();
}

bool DiskChannelAgent::WaitNoKeptRecords(int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_kept.empty(); });
}

size_t DiskChannelAgent::ContinuousHeadersSent() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_headersSent;
}

size_t DiskChannelAgent::ContinuousDataSent() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_dataSent;
}

bool DiskChannelAgent::QuickCowFinalise(uint32_t job) { return SendRaw(CowChunk(kMarkerQuickCow, job, 3, {})); }

std::vector<DiskRequest> DiskChannelAgent::Requests() {
  std::lock_guard<std::mutex> g(m_lock);
  return {m_requests.begin(), m_requests.end()};
}

bool DiskChannelAgent::WaitRequests(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return m_requests.size() >= n; });
}

DiskChannelAgent::ImageFile::~ImageFile() {
  if (fd >= 0) close(fd);
  if (directFd >= 0) close(directFd);
}

namespace {
constexpr uint64_t kWriteBehindBytes = 16 << 20;
}

void DiskChannelAgent::WrittenBehind(const std::shared_ptr<ImageFile>& f, uint64_t offset, uint64_t bytes) {
  DirtyRange range{f, 0, 0};
  {
    std::lock_guard<std::mutex> g(f->lock);
    if (f->dirtyTo > f->dirtyFrom && offset == f->dirtyTo) {
      f->dirtyTo += bytes;
      if (f->dirtyTo - f->dirtyFrom < kWriteBehindBytes) return;
      range.from = f->dirtyFrom;
      range.to = f->dirtyTo;
      f->dirtyFrom = f->dirtyTo = 0;
    } else {
      // Elsewhere: the range so far goes, this write starts the next.
      range.from = f->dirtyFrom;
      range.to = f->dirtyTo;
      f->dirtyFrom = offset;
      f->dirtyTo = offset + bytes;
    }
  }
  if (range.to <= range.from) return;
  {
    std::lock_guard<std::mutex> g(m_behindLock);
    m_behind.push_back(std::move(range));
  }
  m_behindChanged.notify_one();
}

void DiskChannelAgent::WriteBehindLoop() {
  std::unique_lock<std::mutex> g(m_behindLock);
  for (;;) {
    m_behindChanged.wait(g, [&] { return m_behindStop || !m_behind.empty(); });
    if (m_behind.empty()) return;
    DirtyRange r = std::move(m_behind.front());
    m_behind.pop_front();
    g.unlock();
    // Only starts the write-back; a flush still waits for all of it.
    sync_file_range(r.file->fd, static_cast<off_t>(r.from), static_cast<off_t>(r.to - r.from), SYNC_FILE_RANGE_WRITE);
    r.file.reset();
    g.lock();
  }
}

std::shared_ptr<DiskChannelAgent::ImageFile> DiskChannelAgent::Image(uint32_t signature) {
  std::lock_guard<std::mutex> g(m_lock);
  auto i = m_disks.find(signature);
  if (i == m_disks.end()) return nullptr;
  std::shared_ptr<ImageFile>& f = m_images[signature];
  if (!f) {
    // Read-write where allowed; a read-only image still serves reads.
    int fd = open(i->second.c_str(), O_RDWR | O_CLOEXEC);
    const bool writable = fd >= 0;
    if (fd < 0) fd = open(i->second.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;  // looked for again on the next use
    f = std::make_shared<ImageFile>();
    f->fd = fd;
    if (writable) f->directFd = open(i->second.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
  }
  return f;
}

Bytes DiskChannelAgent::ReadImage(uint32_t signature, uint64_t start, uint32_t sectors) {
  const std::shared_ptr<ImageFile> f = Image(signature);
  if (!f) return {};
  Bytes out(size_t(sectors) * kSectorBytes);
  ssize_t r = pread(f->fd, out.data(), out.size(), static_cast<off_t>(start * kSectorBytes));
  if (r != static_cast<ssize_t>(out.size())) return {};
  return out;
}

bool DiskChannelAgent::WriteImage(uint32_t signature, uint64_t start, const uint8_t* data, uint32_t sectors) {
  iovec part{const_cast<uint8_t*>(data), size_t(sectors) * kSectorBytes};
  return WriteImageParts(signature, start, &part, 1, part.iov_len);
}

bool DiskChannelAgent::WriteImageParts(uint32_t signature, uint64_t start, const iovec* parts, int count,
                                       size_t bytes, bool direct) {
  const std::shared_ptr<ImageFile> f = Image(signature);
  if (!f) return false;
  const off_t at = static_cast<off_t>(start * kSectorBytes);
  size_t done = 0;
  std::vector<iovec> rest(parts, parts + count);
  iovec* next = rest.data();
  int left = count;
  int fd = direct && f->directFd >= 0 ? f->directFd : f->fd;
  while (done < bytes) {
    ssize_t r = pwritev(fd, next, left, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EINVAL && fd != f->fd) {
      // A direct write the file system does not take (its alignment, say)
      // goes on through the page cache.
      fd = f->fd;
      continue;
    }
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
    // A short write goes on where it stopped.
    size_t skip = static_cast<size_t>(r);
    for (; left && skip >= next->iov_len; --left) skip -= (next++)->iov_len;
    if (left) {
      next->iov_base = static_cast<uint8_t*>(next->iov_base) + skip;
      next->iov_len -= skip;
    }
  }
  // Direct writes are on the disk already; the others go to write-back.
  if (fd == f->fd) WrittenBehind(f, start * kSectorBytes, bytes);
  return true;
}

void ActivityLog::Command(uint32_t code) {
  std::lock_guard<std::mutex> g(m_lock);
  Activity a;
  a.code = code;
  m_entries.push_back(a);
}

void ActivityLog::Write(uint32_t disk, uint64_t start, uint32_t sectors, const uint8_t* data, size_t length) {
  Activity a;
  a.write = true;
  a.disk = disk;
  a.start = start;
  a.sectors = sectors;
  const size_t n = std::min<size_t>(length, kSectorBytes);
  a.firstSectorZero = n == kSectorBytes && std::all_of(data, data + n, [](uint8_t b) { return b == 0; });
  std::lock_guard<std::mutex> g(m_lock);
  m_entries.push_back(a);
}

std::vector<Activity> ActivityLog::Entries() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_entries;
}

void DiskChannelAgent::SetLog(ActivityLog* log) {
  std::lock_guard<std::mutex> g(m_lock);
  m_log = log;
}

ActivityLog* DiskChannelAgent::Log() {
  std::lock_guard<std::mutex> g(m_lock);
  return m_log;
}

bool DiskChannelAgent::Write(int fd, const Bytes& bytes, int slowHalfMs) {
  std::lock_guard<std::mutex> w(m_writeLock);
  if (slowHalfMs <= 0) return WriteAll(fd, bytes.data(), bytes.size());
  const size_t half = bytes.size() / 2;
  if (!WriteAll(fd, bytes.data(), half)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(slowHalfMs));
  return WriteAll(fd, bytes.data() + half, bytes.size() - half);
}

// A reply frame with the switches applied.
static Bytes ReplyFrame(const DiskChannelOptions& o, uint32_t operation, uint32_t id, uint32_t status, uint32_t offset,
                        const uint8_t* data, size_t length) {
  Bytes f = DiskReplyHead(o.oversize ? 16385u : static_cast<uint32_t>(length), operation, id, status, offset,
                          o.badSignature ? 0xFAFBFCFEu : kDiskSignature);
  if (data) f.insert(f.end(), data, data + length);
  return f;
}

void DiskChannelAgent::Answer(int fd, const DiskRequest& r, const uint8_t* data, size_t length, Bytes* batch) {
  DiskChannelOptions o;
  {
    std::lock_guard<std::mutex> g(m_lock);
    o = m_options;
  }
  if (o.silent) return;
  // Replies go into the batch, or out at once when there is none or each
  // must be sent slowly on its own.
  auto reply = [&](const Bytes& frame) {
    if (batch && o.slowHalfMs <= 0) {
      batch->insert(batch->end(), frame.begin(), frame.end());
      return true;
    }
    return Write(fd, frame, o.slowHalfMs);
  };
  if (r.operation == kDiskWrite) {
    if (ActivityLog* log = Log()) log->Write(r.disk, r.start, r.sectors, data, length);
    // A count the frame's data does not hold (over 32 sectors, so no data
    // was taken) fails rather than writing what lies beyond it.
    const bool ok = data && length == size_t(r.sectors) * kSectorBytes && WriteImage(r.disk, r.start, data, r.sectors);
    reply(ReplyFrame(o, kDiskWrite, r.id, ok ? 1 : 0, r.sectors, nullptr, 0));
    return;
  }
  Bytes image = ReadImage(r.disk, r.start, r.sectors);
  const bool ok = !image.empty();
  if (!ok) image.assign(size_t(r.sectors) * kSectorBytes, 0);
  // Without a batch the pieces still go out in one send unless sent slowly.
  Bytes own;
  if (!batch && o.slowHalfMs <= 0) batch = &own;
  uint32_t offset = 0;
  for (size_t piece = 0; offset < r.sectors; ++piece) {
    uint32_t n = piece < o.pieceSectors.size() ? o.pieceSectors[piece] : kMaxPieceSectors;
    if (n > r.sectors - offset) n = r.sectors - offset;
    if (n == 0) break;
    const uint32_t status = ok && static_cast<int>(piece) != o.failPiece ? 1 : 0;
    if (!reply(ReplyFrame(o, kDiskRead, r.id, status, offset, image.data() + size_t(offset) * kSectorBytes,
                          size_t(n) * kSectorBytes)))
      return;
    offset += n;
  }
  if (!own.empty()) Write(fd, own, 0);
}

namespace {

// The connection's bytes, received in large reads: frames that arrived
// together are taken from memory, one recv for many of them.
class ReceiveBuffer {
 public:
  explicit ReceiveBuffer(int fd) : m_fd(fd), m_bytes(1 << 20) {}
  // True once n bytes wait at the front (false when the connection ended);
  // before it waits for more, `idle` runs (the reader sends its replies).
  template <class Idle>
  bool Need(size_t n, Idle&& idle) {
    if (m_end - m_begin >= n) return true;
    if (m_begin) {
      memmove(m_bytes.data(), m_bytes.data() + m_begin, m_end - m_begin);
      m_end -= m_begin;
      m_begin = 0;
    }
    if (n > m_bytes.size()) m_bytes.resize(n);
    idle();
    while (m_end < n) {
      ssize_t r = recv(m_fd, m_bytes.data() + m_end, m_bytes.size() - m_end, 0);
      if (r <= 0) {
        if (r < 0 && errno == EINTR) continue;
        return false;
      }
      m_end += static_cast<size_t>(r);
    }
    return true;
  }
  // Whether n bytes wait at the front already (Need then moves nothing).
  bool Has(size_t n) const { return m_end - m_begin >= n; }
  const uint8_t* Front() const { return m_bytes.data() + m_begin; }
  void Take(size_t n) { m_begin += n; }

 private:
  int m_fd;
  std::vector<uint8_t> m_bytes;
  size_t m_begin = 0, m_end = 0;
};

// Replies go out once the requests they answer carried this many bytes, or
// once they hold this many themselves, so that the server is not kept
// waiting while a long burst is worked through.
constexpr size_t kBatchRequestBytes = 64 * 1024, kBatchBytes = 64 * 1024;
// Writes that arrived together and follow each other on one disk make a run
// of up to this many frames (a run the server sends at once): they are
// written with one call before any of them is acknowledged, and their
// acknowledgements go out together.
constexpr size_t kRunFrames = 16;
constexpr size_t kRunBytes = kRunFrames * kMaxPieceSectors * kSectorBytes;  // 256 KiB
// A run's bytes lie on this boundary in memory, as direct writes need.
constexpr size_t kRunAlignment = 4096;
// The runs a connection has at once: one the reader fills, the others queued
// for the writer or being written. Beside the receive buffer (1 MiB) a
// connection so holds at most 8 x 256 KiB = 2 MiB of written frames; a reader
// that finds none free waits for the writer.
constexpr size_t kRunBuffers = 8;

struct AlignedFree {
  void operator()(uint8_t* p) const { free(p); }
};

}  // namespace

struct DiskChannelAgent::WriteRun {
  uint32_t disk = 0;
  uint64_t start = 0;
  uint32_t sectors = 0;
  std::vector<std::pair<uint32_t, uint32_t>> frames;  // each request's id and count, in arrival order
  DiskChannelOptions options;                          // as they were when the first arrived
  std::unique_ptr<uint8_t, AlignedFree> bytes{static_cast<uint8_t*>(aligned_alloc(kRunAlignment, kRunBytes))};
  size_t Length() const { return size_t(sectors) * kSectorBytes; }
};

// Writes the runs the reader queues, in order, and sends their replies once
// they are in the image. Runs queued while one is written follow each other
// more often than not: those go out in one write.
class DiskChannelAgent::RunWriter {
 public:
  RunWriter(DiskChannelAgent& agent, int fd) : m_agent(agent), m_fd(fd), m_thread([this] { Loop(); }) {}
  ~RunWriter() {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }
  // An empty run to fill: a spare one, a new one while fewer than
  // kRunBuffers exist, else the first the writer gives back.
  std::unique_ptr<WriteRun> Take() {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [&] { return !m_spare.empty() || m_runs < kRunBuffers; });
    if (m_spare.empty()) {
      ++m_runs;
      g.unlock();
      auto run = std::make_unique<WriteRun>();
      if (!run->bytes) abort();  // 256 KiB the test agent cannot do without
      return run;
    }
    std::unique_ptr<WriteRun> run = std::move(m_spare.back());
    m_spare.pop_back();
    return run;
  }
  void Queue(std::unique_ptr<WriteRun> run) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_queued.push_back(std::move(run));
    }
    m_changed.notify_all();
  }
  // Returns once every run queued is in the image and its replies are sent.
  void Drain() {
    std::unique_lock<std::mutex> g(m_lock);
    m_changed.wait(g, [&] { return m_queued.empty() && !m_writing; });
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> g(m_lock);
    for (;;) {
      m_changed.wait(g, [&] { return m_stop || !m_queued.empty(); });
      if (m_queued.empty()) return;
      std::vector<std::unique_ptr<WriteRun>> runs(std::make_move_iterator(m_queued.begin()),
                                                  std::make_move_iterator(m_queued.end()));
      m_queued.clear();
      m_writing = true;
      g.unlock();
      Bytes replies;
      for (size_t first = 0; first < runs.size();) {
        size_t end = first + 1;
        while (end < runs.size() && runs[end]->disk == runs[first]->disk &&
               runs[end - 1]->start + runs[end - 1]->sectors == runs[end]->start)
          ++end;
        std::vector<bool> ok(end - first, Write(runs.data() + first, end - first));
        // A failed write of several runs is tried again run by run, so that
        // each is answered for itself.
        if (!ok[0] && end - first > 1)
          for (size_t k = first; k < end; ++k) ok[k - first] = Write(runs.data() + k, 1);
        for (size_t k = first; k < end; ++k)
          for (const auto& [id, sectors] : runs[k]->frames) {
            const Bytes frame = ReplyFrame(runs[k]->options, kDiskWrite, id, ok[k - first] ? 1 : 0, sectors, nullptr, 0);
            replies.insert(replies.end(), frame.begin(), frame.end());
          }
        first = end;
      }
      m_agent.Write(m_fd, replies, 0);
      g.lock();
      for (std::unique_ptr<WriteRun>& run : runs) {
        run->frames.clear();
        m_spare.push_back(std::move(run));
      }
      m_writing = false;
      m_changed.notify_all();
    }
  }
  // Writes runs that follow each other on one disk with one call.
  bool Write(const std::unique_ptr<WriteRun>* runs, size_t count) {
    std::vector<iovec> parts;
    size_t bytes = 0;
    for (size_t k = 0; k < count; ++k) {
      parts.push_back({runs[k]->bytes.get(), runs[k]->Length()});
      bytes += runs[k]->Length();
    }
    return m_agent.WriteImageParts(runs[0]->disk, runs[0]->start, parts.data(), static_cast<int>(count), bytes, true);
  }

  DiskChannelAgent& m_agent;
  const int m_fd;
  std::mutex m_lock;  // guards the runs and flags below
  std::condition_variable m_changed;
  std::deque<std::unique_ptr<WriteRun>> m_queued;  // filled, in arrival order
  std::vector<std::unique_ptr<WriteRun>> m_spare;  // written, to fill again
  size_t m_runs = 0;                               // made so far, at most kRunBuffers
  bool m_writing = false;                          // the writer holds runs taken from the queue
  bool m_stop = false;
  std::thread m_thread;  // last: it starts once the rest is made
};

void DiskChannelAgent::ReaderLoop(int fd) {
  ReceiveBuffer in(fd);
  Bytes batch;
  size_t answered = 0;  // request bytes answered in the batch
  RunWriter writer(*this, fd);
  std::unique_ptr<WriteRun> run;  // the writes in hand, copied out of the receive buffer
  auto sendBatch = [&] {
    if (!batch.empty()) Write(fd, batch, 0);
    batch.clear();
    answered = 0;
  };
  // A run goes to the writer after the replies of the requests before it.
  auto handOff = [&] {
    if (!run) return;
    sendBatch();
    writer.Queue(std::move(run));
  };
  // Before the reader waits for the server, everything answered so far goes
  // out or to the writer.
  auto idle = [&] {
    handOff();
    sendBatch();
  };
  for (;;) {
    if (!in.Need(32, idle)) break;
    const uint8_t* head = in.Front();
    DiskRequest r;
    r.raw.assign(head, head + 32);
    r.signature = GetBe32(head);
    r.operation = GetBe32(head + 4);
    r.id = GetBe32(head + 8);
    r.disk = GetBe32(head + 12);
    r.sectors = GetBe32(head + 16);
    r.reserved = GetBe32(head + 20);
    r.start = GetBe64(head + 24);
    // Continuous-data commands carry a marker in place of a count and no data.
    size_t length = 0;
    if (r.operation == kDiskWrite && r.sectors <= kMaxPieceSectors) {
      length = size_t(r.sectors) * kSectorBytes;
      if (!in.Need(32 + length, idle)) break;
    }
    const uint8_t* data = in.Front() + 32;
    bool held;
    DiskChannelOptions o;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_requests.push_back(r);
      held = HoldLocked(r);
      o = m_options;
    }
    m_changed.notify_all();
    const bool answer = !held && r.signature == kDiskSignature && r.sectors != kMarkerContinuous;
    if (answer && r.operation == kDiskWrite && length && !o.silent && o.slowHalfMs <= 0) {
      if (ActivityLog* log = Log()) log->Write(r.disk, r.start, r.sectors, data, length);
      if (run && (run->disk != r.disk || run->start + run->sectors != r.start)) handOff();
      if (!run) {
        run = writer.Take();
        run->disk = r.disk;
        run->start = r.start;
        run->sectors = 0;
        run->options = o;
      }
      memcpy(run->bytes.get() + run->Length(), data, length);
      run->sectors += r.sectors;
      run->frames.emplace_back(r.id, r.sectors);
      if (run->frames.size() >= kRunFrames) handOff();
      in.Take(32 + length);
      continue;
    }
    // Anything else is answered once the writes before it are in the image
    // and acknowledged.
    handOff();
    writer.Drain();
    if (r.signature == kDiskSignature && r.operation == kDiskRead && r.sectors == kMarkerContinuous) {
      sendBatch();
      ContinuousCommand(fd, r);
    } else if (answer) {
      Answer(fd, r, data, length, &batch);
      answered += 32 + length;
      if (batch.size() >= kBatchBytes || answered >= kBatchRequestBytes) sendBatch();
    }
    in.Take(32 + length);
  }
  handOff();
  writer.Drain();
  sendBatch();
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_closed = true;
  }
  m_changed.notify_all();
}

// ---------------------------------------------------------------- held reads

namespace {

bool Overlaps(uint64_t start, uint32_t sectors, uint64_t otherStart, uint64_t otherSectors) {
  return start < otherStart + otherSectors && otherStart < start + sectors;
}

}  // namespace

void DiskChannelAgent::HoldReads(uint32_t signature, uint64_t start, uint32_t sectors, size_t count) {
  std::lock_guard<std::mutex> g(m_lock);
  m_holds.push_back({signature, start, sectors, count});
}

bool DiskChannelAgent::HoldLocked(const DiskRequest& r) {
  if (r.signature != kDiskSignature || r.operation != kDiskRead) return false;
  for (HeldRange& h : m_holds)
    if (h.count && h.disk == r.disk && Overlaps(h.start, h.sectors, r.start, r.sectors)) {
      --h.count;
      m_held.push_back(r);
      return true;
    }
  return false;
}

bool DiskChannelAgent::WaitHeld(uint32_t signature, uint64_t start, uint32_t sectors, int timeoutMs) {
  std::unique_lock<std::mutex> g(m_lock);
  return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
    return std::any_of(m_held.begin(), m_held.end(), [&](const DiskRequest& r) {
      return r.disk == signature && Overlaps(start, sectors, r.start, r.sectors);
    });
  });
}

size_t DiskChannelAgent::ReleaseHeld(uint32_t signature, uint64_t start, uint32_t sectors) {
  std::vector<DiskRequest> answer;
  int fd;
  {
    std::lock_guard<std::mutex> g(m_lock);
    fd = m_fd;
    for (auto i = m_held.begin(); i != m_held.end();)
      if (i->disk == signature && Overlaps(start, sectors, i->start, i->sectors)) {
        answer.push_back(*i);
        i = m_held.erase(i);
      } else {
        ++i;
      }
  }
  if (fd < 0) return 0;
  for (const DiskRequest& r : answer) Answer(fd, r, nullptr, 0);
  return answer.size();
}

// ---------------------------------------------------------------- over the agent link

void ServeDisksOverLink(TestAgent& agent, DiskChannelAgent& disks) {
  agent.AddCommandHandler([&agent, &disks](const Bytes& c) {
    if (c.size() < kRecordSize) return;
    const uint32_t code = GetBe32(&c[8]);
    if (code != 0x7000 && code != 0x7100) return;
    const uint8_t* args = &c[12];
    const uint32_t disk = GetBe32(args);
    const uint64_t start = (uint64_t(GetBe32(args + 4)) << 32) | GetBe32(args + 8);
    const uint32_t sectors = GetBe32(args + 12);
    const uint32_t id = GetBe32(args + 16);
    Bytes reply(kRecordSize, 0);
    auto put32 = [&reply](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) reply[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    put32(8, code + 1);
    put32(12, id);
    if (code == 0x7000) {
      // Pieces of at most 32 sectors, each with the success byte and, at 5, its offset.
      Bytes data = disks.ReadImage(disk, start, sectors);
      const bool ok = !data.empty();
      if (!ok) data.assign(size_t(sectors) * kSectorBytes, 0);
      for (uint32_t offset = 0; offset < sectors; offset += kMaxPieceSectors) {
        const uint32_t n = sectors - offset < kMaxPieceSectors ? sectors - offset : kMaxPieceSectors;
        Bytes piece = reply;
        piece[12 + 4] = ok ? 1 : 0;
        for (int i = 0; i < 4; ++i) piece[12 + 5 + i] = static_cast<uint8_t>(offset >> (24 - 8 * i));
        piece.insert(piece.end(), data.begin() + size_t(offset) * kSectorBytes,
                     data.begin() + size_t(offset + n) * kSectorBytes);
        agent.SendCommand(piece);
      }
      return;
    }
    const size_t want = size_t(sectors) * kSectorBytes;
    if (ActivityLog* log = disks.Log())
      log->Write(disk, start, sectors, c.data() + kRecordSize, c.size() > kRecordSize ? c.size() - kRecordSize : 0);
    const bool ok = c.size() >= kRecordSize + want && disks.WriteImage(disk, start, c.data() + kRecordSize, sectors);
    put32(12 + 4, ok ? 1 : 0);
    put32(12 + 8, sectors);
    agent.SendCommand(reply);
  });
}

}  // namespace qvpeer
