// Random bytes read from the system's random device.

#include "zul/zul_random.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "zul/zul_base.h"

namespace {

// Serves random bytes by reading the system device through a descriptor that each source object
// keeps open for its whole life. Requests read straight into the caller's buffer, with no pool in
// between. A source must be allocated before use; freeing it closes the descriptor and nulls the
// caller's pointer, so a second free through that pointer does nothing.
constexpr uint32_t kAllocFlags = ZULM_SLEEP | ZULM_PAGE | ZULM_ZERO;

} // namespace

extern "C" {

KORVANE_API int zulrandom_alloc(zul_iop *iop, const void *seed, size_t seedlen, zulrandom **out) {
  (void)seed;
  if (out == nullptr)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVALARG, __FILE__, __LINE__, __func__, "return pointer is null");
  *out = nullptr;
  // Any nonzero seed length is refused. *out is already null here, so a caller that ignores the
  // error holds no stale pointer.
  if (seedlen != 0)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVAL, __FILE__, __LINE__, __func__,
                             "seedable source not implemented");
  int fd;
  do {
    fd = ::open(ZULRANDOM_DEVICE, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    char text[128];
    const char *msg = strerror_r(errno, text, sizeof text);
    return zul_iop_addnotice(iop, nullptr, ZULN_ERR, __FILE__, __LINE__, __func__,
                             "failed to open " ZULRANDOM_DEVICE ": %s", msg);
  }
  auto *rnd = static_cast<zulrandom *>(zul_alloc(sizeof(zulrandom), kAllocFlags));
  rnd->fd = fd;
  *out = rnd;
  return 0;
}

KORVANE_API int zulrandom_getbytes(zulrandom *rnd, zul_iop *iop, void *buf, size_t len) {
  if (rnd == nullptr)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVALARG, __FILE__, __LINE__, __func__, "random source is null");
  // Checked before buf, so a null buffer is accepted when nothing is requested.
  if (len == 0)
    return 0;
  if (buf == nullptr)
    return zul_iop_addnotice(iop, nullptr, ZULN_INVALARG, __FILE__, __LINE__, __func__, "buffer is null");
  auto *p = static_cast<unsigned char *>(buf);
  while (len > 0) {
    const ssize_t n = ::read(rnd->fd, p, len);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file (0) counts as a failure too, since retrying it could loop forever. Bytes read by
    // earlier passes stay in buf.
    if (n <= 0)
      return zul_iop_addnotice(iop, nullptr, ZULN_IO, __FILE__, __LINE__, __func__, "failed to read");
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Descriptor 0 is a valid descriptor too (when standard input was closed
// before the device was opened), so every non-negative one is closed.
KORVANE_API void zulrandom_free(zulrandom **rndp) {
  if (rndp == nullptr || *rndp == nullptr)
    return;
  zulrandom *rnd = *rndp;
  if (rnd->fd >= 0)
    ::close(rnd->fd);
  zul_free(rnd, sizeof(zulrandom));
  *rndp = nullptr;
}

} // extern "C"
