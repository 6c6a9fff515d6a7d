#include "treelib/loader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/utf8.hpp"
#include "treelib/newick.hpp"

namespace norvane {

namespace {

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads up to `size` bytes, repeating reads that a signal interrupted.
// Returns the count, 0 at the end of the file, or -1 on a read error.
ssize_t read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Drops the line feed and then one carriage return, nothing else.
std::string_view without_terminator(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

}  // namespace

LoadResult load_tree_collection(String path) {
  TreeCollection collection{TaxonSet::new_(), {}};
  int fd = -1;
  if (std::memchr(path.data(), '\0', path.size()) == nullptr) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  String().swap(path);
  if (fd < 0) return LoadResult{kCouldNotReadFile};
  File file(fd);

  Vec<char> buffer(kReadBufferSize);
  String partial;  // a line that spans refills
  for (;;) {
    ssize_t got = read_some(file.fd(), buffer.data(), kReadBufferSize);
    if (got < 0) return LoadResult{kErrorReadingFile};
    if (got == 0) break;
    const char* begin = buffer.data();
    const char* end = begin + got;
    while (begin < end) {
      const char* feed =
          static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
      if (feed == nullptr) {
        partial.append(begin, end);
        break;
      }
      std::string_view line;
      if (partial.empty()) {
        // The whole line is in the buffer: parse it in place.
        line = std::string_view(begin, static_cast<std::size_t>(feed + 1 - begin));
      } else {
        partial.append(begin, feed + 1);
        line = partial;
      }
      if (!is_valid_utf8(line.data(), line.size())) return LoadResult{kErrorReadingFile};
      collection.trees.push_back(parse_newick(without_terminator(line), collection.taxon_set));
      String().swap(partial);
      begin = feed + 1;
    }
  }
  if (!partial.empty()) {
    if (!is_valid_utf8(partial.data(), partial.size())) return LoadResult{kErrorReadingFile};
    collection.trees.push_back(parse_newick(partial, collection.taxon_set));
  }
  return LoadResult{std::move(collection)};
}

}  // namespace norvane
