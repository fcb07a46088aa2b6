// Another process on a buffer's lock files, as an agent of any version holds them: takes each
// named file's flock (waiting for it), says "locked", and holds them until its standard input
// closes. Usage: flock_holder exclusive|shared FILE [exclusive|shared FILE ...]
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::fprintf(stderr, "usage: flock_holder exclusive|shared FILE ...\n");
    return 2;
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    int op = std::strcmp(argv[i], "exclusive") == 0 ? LOCK_EX : LOCK_SH;
    int fd = ::open(argv[i + 1], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, op) != 0) {
      std::fprintf(stderr, "flock_holder: %s: %s\n", argv[i + 1], std::strerror(errno));
      return 1;
    }
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
