#include "support/failure.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "support/platform.hpp"

namespace norvane {

void write_stderr(std::string_view text) noexcept {
  while (!text.empty()) {
    ssize_t written = ::write(2, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

namespace {

// The main thread is "main"; other threads by the name given to them.
String thread_name() {
  if (on_main_thread()) return String("main");
  String own = own_thread_name();
  return own.empty() ? String("<unnamed>") : own;
}

void write_backtrace() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  write_stderr("stack backtrace:\n");
  ::backtrace_symbols_fd(frames, count, 2);
}

bool backtrace_requested() {
  const char* value = std::getenv(kBacktraceVariable);
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

}  // namespace

void append_decimal(String& out, std::size_t value) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

void fail(std::string_view message, std::source_location where) {
  String line("norvane: thread '");
  line += thread_name();
  line += "' failed at ";
  line += where.file_name();
  line += ':';
  append_decimal(line, where.line());
  line += ':';
  append_decimal(line, where.column());
  line += ": ";
  line.append(message.data(), message.size());
  line += '\n';
  write_stderr(line);
  if (backtrace_requested()) {
    write_backtrace();
  } else {
    write_stderr("note: set NORVANE_BACKTRACE=1 to print a backtrace\n");
  }
  throw InternalFailure(String(message.data(), message.size()));
}

void fail(ErrorCode code, ErrorFields fields, std::source_location where) {
  fail(error_message(code, fields), where);
}

void fail_again(std::string_view message) { throw InternalFailure(String(message.data(), message.size())); }

void fail_index(std::size_t len, std::size_t index, std::source_location where) {
  fail(ErrorCode::index_out_of_bounds, {len, index}, where);
}

void allocation_failed(std::size_t bytes) noexcept {
  // No allocation here: the heap is what just failed.
  char text[64] = "memory allocation of ";
  std::size_t used = std::strlen(text);
  used = static_cast<std::size_t>(std::to_chars(text + used, text + sizeof text, bytes).ptr - text);
  static constexpr char tail[] = " bytes failed\n";
  std::memcpy(text + used, tail, sizeof tail - 1);
  write_stderr(std::string_view(text, used + sizeof tail - 1));
  std::abort();
}

namespace {

// Threads making the message of an out_of_memory error just now.
std::atomic<unsigned> memory_messages_in_making{0};

}  // namespace

void out_of_memory(std::size_t bytes) {
  if (!allocation_failures_throw) allocation_failed(bytes);
  // Making the message allocates too, and may fail in turn. That failure,
  // and any other while one is being made, throws the error without its
  // message, so a failure never recurses; the entry point makes the message
  // once unwinding has given the work's memory back.
  Error error{ErrorCode::out_of_memory, String(), 0, String(), String(), bytes};
  if (memory_messages_in_making.fetch_add(1) == 0) {
    try {
      error.message = error_message(ErrorCode::out_of_memory, {bytes});
    } catch (const Error&) {
      // left without its message
    }
  }
  memory_messages_in_making.fetch_sub(1);
  throw error;
}

}  // namespace norvane
