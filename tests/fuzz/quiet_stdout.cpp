// Linked into the fuzz targets whose code logs: the agent's log lines go to
// standard output, libFuzzer reports on standard error, and only the latter
// is wanted.

#include <fcntl.h>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  return 0;
}
