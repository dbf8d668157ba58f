// lzwpack._lzw.unpack_parallel: a .Z stream decoded on several threads.
//
// The calling thread reads the input (read() with the GIL); a cutter thread
// scans its codes without decoding them (Scanner) and cuts it into tasks of
// about kTaskBytes: at stretch starts, where a CLEAR gives a fresh dictionary,
// and inside a dictionary that is full and stays so, where decoding needs
// only the codes that filled it (read again by the task, for its entries).
// Worker threads (std::thread, no GIL) decode the tasks; the calling thread
// writes their output in order (write() with the GIL). The first fault in
// the stream's order is raised after the output before it has been
// written, as the serial decoder does. Other formats, a .Z header that is
// no good, and jobs=1 are decoded by one decoder on the calling thread.
//
// Memory, for each of `jobs` threads: its decoder (Decoder::kBuffer of
// output, the dictionary), the bytes of one task and of a second waiting
// (kTaskBytes each, and the codes that fill a dictionary), and the output of
// two tasks not yet written (kTaskOutput each, and a piece in the making):
// under 16 MiB a thread. Task inputs and output pieces are reused once done
// with (Recycler): a new buffer is made only when none is spare, so there
// are never more than were in use at once.
//
// On many threads the speed is bound by what is done in order: reading and
// writing on the calling thread, scanning and copying task inputs on the
// cutter, each overlapping the other; buffers reused rather than fresh from
// the system keep page faults out of both. The input on its way to the
// cutter is at most kChunksAhead reads of kReadSize.
#include "module.hpp"  // Python.h first

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "decoder.hpp"
#include "z_layout.hpp"

namespace lzw {
namespace {

constexpr Py_ssize_t kReadSize = Py_ssize_t{1} << 20;
constexpr uint64_t kTaskBytes = uint64_t{1} << 19;
// Output pieces small enough to stay in a core's cache while they are made
// and written.
constexpr size_t kPiece = size_t{1} << 18;
constexpr size_t kTaskOutput = size_t{4} << 20;
// Checkpoints are of no use here.
constexpr uint64_t kNever = ~uint64_t{0};

// Buffers given back for reuse, at most `most` of them: memory fresh from
// the system costs a page fault a page, which on many threads costs more
// than the copies that fill it.
class Recycler {
 public:
  explicit Recycler(size_t most) : most_(most) {}
  std::vector<uint8_t> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<uint8_t> buffer = std::move(spare_.back());
    spare_.pop_back();
    return buffer;
  }
  void give(std::vector<uint8_t> &&buffer) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < most_ && buffer.capacity()) {
      try {
        spare_.push_back(std::move(buffer));
      } catch (const std::bad_alloc &) {
      }
    }
    std::vector<uint8_t>().swap(buffer);
  }

 private:
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t most_;
};

// Output of a task: the first `size` bytes of `bytes`.
struct Piece {
  std::vector<uint8_t> bytes;
  size_t size = 0;
};

struct Task {
  uint64_t start = 0;             // file offset of data[0], a cut
  std::vector<uint8_t> data;      // up to the next cut, or the end
  uint64_t j = 0, stretch = 0;    // see Scanner::Cut
  std::shared_ptr<const std::vector<uint8_t>> fill;  // j > 0: [stretch, fill_end)
  // What came of it, under the pool's lock.
  std::deque<Piece> out;
  size_t held = 0;
  bool done = false, failed = false, no_memory = false;
  std::string error;
  uint64_t codes = 0;
};

// File bytes from `base` on, `size` of them at data(), and 8 zero bytes
// after them; bytes dropped from the front are moved away only once as many
// are dropped as are kept.
struct Input {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8, 0);
  size_t begin = 0, size = 0;
  uint64_t base = 0;
  const uint8_t *data() const { return bytes.data() + begin; }
  uint64_t end() const { return base + size; }
  void drop(size_t count) {
    begin += count;
    size -= count;
    base += count;
  }
  uint8_t *room(size_t count) {
    if (begin + size + count + 8 > bytes.size()) {
      if (begin >= size) {
        std::memmove(bytes.data(), bytes.data() + begin, size);
        begin = 0;
      }
      if (begin + size + count + 8 > bytes.size())
        bytes.resize(std::max(begin + size + count + 8, 2 * bytes.size()));
    }
    return bytes.data() + begin + size;
  }
  void grew(size_t count) {
    size += count;
    std::memset(bytes.data() + begin + size, 0, 8);
  }
};

// Input read by the calling thread, on its way to the cutter.
constexpr size_t kChunksAhead = 2;

class Pool {
 public:
  // What the calling thread is to do next (see next()).
  enum class Next { read, write, finished, failed };

  Pool(int jobs, int bits, bool block_mode, uint64_t task_bytes)
      : bits_(bits),
        block_mode_(block_mode),
        task_bytes_(task_bytes),
        window_(2 * static_cast<size_t>(jobs)),
        inputs_(std::make_shared<Recycler>(2 * static_cast<size_t>(jobs) + 2)),
        pieces_(std::make_shared<Recycler>(4 * static_cast<size_t>(jobs) + 4)) {
    Scanner scanner(bits, block_mode, z::kHeaderSize);
    fill_codes_ = scanner.fill_codes();
    threads_.reserve(static_cast<size_t>(jobs) + 1);
    try {
      for (int k = 0; k < jobs; ++k) threads_.emplace_back([this] { work(); });
      threads_.emplace_back([this] { cutter(); });
    } catch (...) {
      stop();
      throw;
    }
  }
  Pool(const Pool &) = delete;
  Pool &operator=(const Pool &) = delete;
  ~Pool() { stop(); }

  // Output pieces, kept by the objects that hand them to write(), which
  // may outlive the pool.
  const std::shared_ptr<Recycler> &pieces() const { return pieces_; }

  // The calling thread's side. Input after the header, `last` with the end.
  void put(std::vector<uint8_t> chunk, bool last) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!chunk.empty()) chunks_.push_back(std::move(chunk));
    if (last) ended_ = true;
    cut_.notify_all();
  }

  // Waits up to `timeout` for something to do: input to read for the
  // cutter, output of the first task not yet written (taken into `out`,
  // `done` set once that task has ended; pop() it then), the end, or the
  // cutter's fault (error()). False on a time-out.
  bool next(std::chrono::milliseconds timeout, Next &what, std::deque<Piece> &out, bool &done,
            std::shared_ptr<Task> &head) {
    std::unique_lock<std::mutex> lock(mutex_);
    bool came = ready_.wait_for(lock, timeout, [&] {
      if (cut_failed_) return what = Next::failed, true;
      // The cutter waits for input: that before output.
      if (!ended_ && chunks_.empty() && cutter_hungry_) return what = Next::read, true;
      if (!order_.empty() && (!order_.front()->out.empty() || order_.front()->done))
        return what = Next::write, true;
      if (!ended_ && chunks_.size() < kChunksAhead) return what = Next::read, true;
      if (cut_all_ && order_.empty()) return what = Next::finished, true;
      return false;
    });
    if (!came || what != Next::write) return came;
    head = order_.front();
    out.swap(head->out);
    head->held = 0;
    done = head->done;
    room_.notify_all();
    return true;
  }

  void pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    order_.pop_front();
    cut_.notify_all();
  }

  bool cut_no_memory() const { return cut_no_memory_; }
  const std::string &cut_error() const { return cut_error_; }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      queue_.clear();
    }
    work_.notify_all();
    room_.notify_all();
    cut_.notify_all();
    for (auto &thread : threads_)
      if (thread.joinable()) thread.join();
    threads_.clear();
  }

 private:
  // The cutter thread: scans the input without decoding it (Scanner),
  // cuts it into tasks and hands them to the workers in order, at most
  // window_ tasks ahead of the writing.
  void cutter() {
    try {
      cut();
    } catch (const std::bad_alloc &) {
      std::lock_guard<std::mutex> lock(mutex_);
      cut_failed_ = cut_no_memory_ = true;
      ready_.notify_all();
    }
  }

  void cut_fault(const char *message) {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_failed_ = true;
    cut_error_ = message;
    ready_.notify_all();
  }

  void cut() {
    Scanner scanner(bits_, block_mode_, z::kHeaderSize);
    Input input;
    input.base = z::kHeaderSize;
    Scanner::Cut last{z::kHeaderSize, 0, z::kHeaderSize, 0}, found;
    bool have_found = false, ended = false;
    std::shared_ptr<const std::vector<uint8_t>> last_fill, fill;
    uint64_t fill_stretch = 0;

    auto give = [&](uint64_t end) {
      auto task = std::make_shared<Task>();
      task->start = last.byte;
      task->data = inputs_->take();
      task->data.assign(input.data() + (last.byte - input.base),
                        input.data() + (end - input.base));
      task->j = last.j;
      task->stretch = last.stretch;
      task->fill = last_fill;
      std::unique_lock<std::mutex> lock(mutex_);
      queue_.push_back(task);
      order_.push_back(std::move(task));
      work_.notify_one();
      ready_.notify_all();
      // At most window_ tasks ahead of the writing.
      cut_.wait(lock, [&] { return stopping_ || order_.size() < window_; });
      return !stopping_;
    };

    for (;;) {
      if (!have_found) {
        if (scanner.scan(input.data(), input.base, input.end(), last.byte + task_bytes_, found)) {
          have_found = true;
          if (found.j && (found.stretch < input.base || found.fill_end > input.end()) &&
              fill_stretch != found.stretch)
            return cut_fault("unpack_parallel lost a dictionary's codes");
          if (found.j && (!fill || fill_stretch != found.stretch)) {
            // The codes that fill this stretch's dictionary, kept for every
            // task that starts inside it.
            fill = std::make_shared<const std::vector<uint8_t>>(
                input.data() + (found.stretch - input.base),
                input.data() + (found.fill_end - input.base));
            fill_stretch = found.stretch;
          }
        }
      }
      if (have_found && found.byte <= input.end()) {
        if (!give(found.byte)) return;
        last = found;
        last_fill = last.j ? fill : nullptr;
        have_found = false;
        input.drop(static_cast<size_t>(last.byte - input.base));
        continue;
      }
      if (ended) {
        if (!give(input.end())) return;
        std::lock_guard<std::mutex> lock(mutex_);
        cut_all_ = true;
        ready_.notify_all();
        return;
      }
      std::vector<uint8_t> chunk;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        cutter_hungry_ = true;
        ready_.notify_all();
        cut_.wait(lock, [&] { return stopping_ || !chunks_.empty() || ended_; });
        cutter_hungry_ = false;
        if (stopping_) return;
        if (!chunks_.empty()) {
          chunk = std::move(chunks_.front());
          chunks_.pop_front();
        } else {
          ended = true;
        }
        ready_.notify_all();  // room for the next chunk
      }
      if (!chunk.empty()) {
        std::memcpy(input.room(chunk.size()), chunk.data(), chunk.size());
        input.grew(chunk.size());
        // The calling thread makes its next chunk in this one's buffer.
        chunk_spares_.give(std::move(chunk));
      }
    }
  }

 public:
  // A buffer for the next chunk read, from the cutter's spent ones.
  std::vector<uint8_t> chunk_buffer() { return chunk_spares_.take(); }

 private:
  void work() {
    // One decoder a thread, started over for each task.
    std::unique_ptr<Decoder> decoder;
    for (;;) {
      std::shared_ptr<Task> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        run(*task, decoder);
      } catch (const std::bad_alloc &) {
        std::lock_guard<std::mutex> lock(mutex_);
        task->no_memory = task->failed = task->done = true;
        ready_.notify_all();
      }
    }
  }

  void run(Task &task, std::unique_ptr<Decoder> &decoder) {
    uint64_t from = task.j == 0 ? task.start : task.stretch;
    if (decoder)
      decoder->restart(bits_, block_mode_, from);
    else
      decoder = std::make_unique<Decoder>(bits_, block_mode_, from, kNever);
    if (task.j != 0 &&
        !decoder->resume_full(task.fill->data(), task.fill->size(), fill_codes_, task.start,
                              task.j)) {
      // The codes of the stretch's start are at fault: the task that
      // holds them reports it, before this one's turn.
      std::lock_guard<std::mutex> lock(mutex_);
      task.failed = task.done = true;
      task.error = "a dictionary that is full could not be made again";
      ready_.notify_all();
      return;
    }
    decoder->feed(task.data.data(), task.data.size());
    inputs_->give(std::move(task.data));
    for (;;) {
      Piece piece;
      piece.bytes = pieces_->take();
      if (piece.bytes.size() < kPiece) piece.bytes.resize(kPiece);
      size_t got = decoder->read(piece.bytes.data(), kPiece);
      piece.size = got;
      std::unique_lock<std::mutex> lock(mutex_);
      if (got) {
        task.out.push_back(std::move(piece));
        task.held += got;
        ready_.notify_all();
      }
      room_.wait(lock, [&] { return stopping_ || task.held < kTaskOutput; });
      if (stopping_) return;
      if (got < kPiece) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    task.codes = decoder->codes_read();
    task.failed = decoder->failed();
    if (task.failed) task.error = decoder->error();
    task.done = true;
    ready_.notify_all();
  }

  int bits_;
  bool block_mode_;
  uint64_t task_bytes_;
  size_t window_;
  uint64_t fill_codes_ = 0;
  std::mutex mutex_;
  std::condition_variable work_, ready_, room_, cut_;
  std::deque<std::shared_ptr<Task>> queue_;   // tasks no worker has taken
  std::deque<std::shared_ptr<Task>> order_;   // tasks not yet written, in order
  std::deque<std::vector<uint8_t>> chunks_;   // input the cutter has not taken
  bool ended_ = false, cutter_hungry_ = false, cut_all_ = false;
  bool cut_failed_ = false, cut_no_memory_ = false;
  std::string cut_error_;
  bool stopping_ = false;
  std::shared_ptr<Recycler> inputs_, pieces_;
  Recycler chunk_spares_{kChunksAhead + 1};
  std::vector<std::thread> threads_;
};

// Calls read(size); appends what it gives to `into`. 1, 0 at the end, -1
// with an exception set.
int read_into(PyObject *read, Input &into, uint64_t &total) {
  PyObject *chunk = PyObject_CallFunction(read, "n", kReadSize);
  if (chunk == nullptr) return -1;
  Py_buffer view;
  if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) {
    Py_DECREF(chunk);
    return -1;
  }
  size_t size = static_cast<size_t>(view.len);
  int result = size ? 1 : 0;
  try {
    std::memcpy(into.room(size), view.buf, size);
    into.grew(size);
    total += size;
  } catch (const std::bad_alloc &) {
    PyErr_NoMemory();
    result = -1;
  }
  PyBuffer_Release(&view);
  Py_DECREF(chunk);
  return result;
}

// A piece of output handed to write() as it is, without a copy: a
// read-only bytes-like object that owns the worker's buffer.
struct OutputObject {
  PyObject_HEAD
  std::vector<uint8_t> bytes;
  std::shared_ptr<Recycler> recycler;  // where the buffer goes back to, if anywhere
  Py_ssize_t size;
};

int Output_getbuffer(PyObject *self, Py_buffer *view, int flags) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  return PyBuffer_FillInfo(view, self, out->bytes.data(), out->size, 1, flags);
}

Py_ssize_t Output_length(PyObject *self) { return reinterpret_cast<OutputObject *>(self)->size; }

void Output_dealloc(PyObject *self) {
  auto *out = reinterpret_cast<OutputObject *>(self);
  if (out->recycler) out->recycler->give(std::move(out->bytes));
  out->recycler.~shared_ptr();
  out->bytes.~vector();
  Py_TYPE(self)->tp_free(self);
}

PyBufferProcs output_buffer = {Output_getbuffer, nullptr};
PySequenceMethods output_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = Output_length;
  return methods;
}();

PyTypeObject output_type = [] {
  PyTypeObject type{};
  reinterpret_cast<PyObject *>(&type)->ob_refcnt = 1;
  type.tp_name = "lzwpack._lzw.Output";
  type.tp_basicsize = sizeof(OutputObject);
  type.tp_dealloc = Output_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_doc = "A piece of unpacked output: a read-only bytes-like object.";
  type.tp_as_buffer = &output_buffer;
  type.tp_as_sequence = &output_sequence;
  return type;
}();

int write_output(PyObject *write, Piece &piece,
                 const std::shared_ptr<Recycler> &recycler = nullptr) {
  auto *out = PyObject_New(OutputObject, &output_type);
  if (out == nullptr) return -1;
  new (&out->bytes) std::vector<uint8_t>(std::move(piece.bytes));
  new (&out->recycler) std::shared_ptr<Recycler>(recycler);
  out->size = static_cast<Py_ssize_t>(piece.size);
  PyObject *result = PyObject_CallFunctionObjArgs(write, reinterpret_cast<PyObject *>(out), nullptr);
  Py_DECREF(out);
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

int report(PyObject *progress, uint64_t total) {
  if (progress == Py_None) return 0;
  PyObject *result = PyObject_CallFunction(progress, "K", static_cast<unsigned long long>(total));
  if (result == nullptr) return -1;
  Py_DECREF(result);
  return 0;
}

PyObject *raise_fault(const std::string &message) {
  PyErr_SetString(lzw_error, message.c_str());
  return nullptr;
}

// One decoder on the calling thread, the GIL released while it decodes.
PyObject *unpack_serial(PyObject *read, PyObject *write, PyObject *progress,
                        Input &input, uint64_t total) {
  Decoder decoder;
  bool no_memory = false;
  auto pump = [&](const uint8_t *data, size_t length, bool end) -> int {
    for (bool first = true;; first = false) {
      Piece piece;
      Py_BEGIN_ALLOW_THREADS
      try {
        if (first && length) decoder.feed(data, length);
        if (first && end) decoder.finish();
        piece.bytes.resize(kPiece);
        piece.size = decoder.read(piece.bytes.data(), kPiece);
      } catch (const std::bad_alloc &) {
        no_memory = true;
      }
      Py_END_ALLOW_THREADS
      if (no_memory) {
        PyErr_NoMemory();
        return -1;
      }
      size_t got = piece.size;
      if (got && write_output(write, piece) < 0) return -1;
      if (got < kPiece) break;
    }
    if (decoder.failed()) {
      raise_fault(decoder.error());
      return -1;
    }
    return 0;
  };
  for (;;) {
    if (pump(input.data(), input.size, false) < 0) return nullptr;
    input.drop(input.size);
    if (report(progress, total) < 0) return nullptr;
    int got = read_into(read, input, total);
    if (got < 0) return nullptr;
    if (got == 0) break;
  }
  if (pump(nullptr, 0, true) < 0) return nullptr;
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(total),
                       static_cast<unsigned long long>(decoder.codes_read()));
}

PyObject *unpack_parallel(PyObject *, PyObject *args, PyObject *kwargs) {
  static const char *keywords[] = {"read", "write", "jobs", "progress", "task_bytes", nullptr};
  PyObject *read, *write, *progress = Py_None;
  Py_ssize_t jobs, task_size = static_cast<Py_ssize_t>(kTaskBytes);
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOn|O$n:unpack_parallel",
                                   const_cast<char **>(keywords), &read, &write, &jobs, &progress,
                                   &task_size))
    return nullptr;
  if (task_size < 1) {
    PyErr_SetString(PyExc_ValueError, "task_bytes must be at least 1");
    return nullptr;
  }
  const uint64_t task_bytes = static_cast<uint64_t>(task_size);
  if (check_jobs(jobs) < 0) return nullptr;
  Input input;
  uint64_t total = 0;
  while (input.size < static_cast<size_t>(z::kHeaderSize)) {
    int got = read_into(read, input, total);
    if (got < 0) return nullptr;
    if (got == 0) break;
  }
  const uint8_t *head = input.data();
  bool z_file = input.size >= static_cast<size_t>(z::kHeaderSize) && head[0] == z::kMagic0 &&
                head[1] == z::kMagic1 && !(head[2] & z::kReserved) &&
                (head[2] & z::kBitsMask) >= z::kMinBits && (head[2] & z::kBitsMask) <= z::kMaxBits;
  // One thread: the decoder on this one, without the GIL.
  if (!z_file || jobs == 1) return unpack_serial(read, write, progress, input, total);
  const int bits = head[2] & z::kBitsMask;
  const bool block_mode = head[2] & z::kBlockMode;
  input.drop(z::kHeaderSize);

  try {
    Pool pool(static_cast<int>(jobs), bits, block_mode, task_bytes);
    pool.put(std::vector<uint8_t>(input.data(), input.data() + input.size), false);
    uint64_t codes = 0;
    for (;;) {
      Pool::Next what = Pool::Next::finished;
      std::deque<Piece> out;
      std::shared_ptr<Task> head;
      bool done = false, came;
      Py_BEGIN_ALLOW_THREADS
      came = pool.next(std::chrono::milliseconds(100), what, out, done, head);
      Py_END_ALLOW_THREADS
      if (!came) {
        if (PyErr_CheckSignals() < 0) return nullptr;
        continue;
      }
      if (what == Pool::Next::failed) {
        if (pool.cut_no_memory()) return PyErr_NoMemory();
        PyErr_SetString(PyExc_SystemError, pool.cut_error().c_str());
        return nullptr;
      }
      if (what == Pool::Next::finished) break;
      if (what == Pool::Next::read) {
        PyObject *chunk = PyObject_CallFunction(read, "n", kReadSize);
        if (chunk == nullptr) return nullptr;
        Py_buffer view;
        if (PyObject_GetBuffer(chunk, &view, PyBUF_SIMPLE) < 0) {
          Py_DECREF(chunk);
          return nullptr;
        }
        size_t size = static_cast<size_t>(view.len);
        bool no_memory = false;
        try {
          std::vector<uint8_t> bytes = pool.chunk_buffer();
          bytes.resize(size);
          if (size) std::memcpy(bytes.data(), view.buf, size);
          pool.put(std::move(bytes), size == 0);
        } catch (const std::bad_alloc &) {
          no_memory = true;
        }
        PyBuffer_Release(&view);
        Py_DECREF(chunk);
        if (no_memory) return PyErr_NoMemory();
        total += size;
        continue;
      }
      for (auto &piece : out)
        if (write_output(write, piece, pool.pieces()) < 0) return nullptr;
      if (!out.empty() && report(progress, total) < 0) return nullptr;
      if (!done) continue;
      if (head->no_memory) return PyErr_NoMemory();
      if (head->failed) return raise_fault(head->error);
      codes += head->codes;
      pool.pop();
    }
    if (report(progress, total) < 0) return nullptr;
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(total),
                         static_cast<unsigned long long>(codes));
  } catch (const std::bad_alloc &) {
    return PyErr_NoMemory();
  } catch (const std::system_error &error) {
    PyErr_Format(PyExc_RuntimeError, "cannot start a thread: %s", error.what());
    return nullptr;
  }
}

PyMethodDef functions[] = {
    {"unpack_parallel",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(unpack_parallel)),
     METH_VARARGS | METH_KEYWORDS,
     "unpack_parallel(read, write, jobs, progress=None)\n--\n\n"
     "Decodes the .Z or .lzw file that read(size) gives (b\"\" at its end), passing\n"
     "the output to write(bytes) in order and the input's bytes read so far to\n"
     "progress(count); a .Z stream is decoded on `jobs` threads. Output and faults\n"
     "are those of one decoder fed the whole file. Returns (bytes read, codes read).\n"
     "task_bytes (input given to a thread at a time, 1 MiB) is for tests."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_parallel_unpack(PyObject *module) {
  if (PyType_Ready(&output_type) < 0) return -1;
  return PyModule_AddFunctions(module, functions);
}

}  // namespace lzw
