/* Preloaded into quorvanta by tests (LD_PRELOAD): flock as the Linux NFS and
 * SMB clients do it, a byte-range lock over the whole file owned by the open
 * file description. Such a lock meets every byte-range lock on the file, the
 * same process's own on another open file description included, which a
 * local flock never does: a test of locking on a local disk sees what a
 * network filesystem would.
 *
 * No sanitizer runtime: it is loaded before the program's own. */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  struct flock whole = {0};
  switch (operation & ~LOCK_NB) {
    case LOCK_SH:
      whole.l_type = F_RDLCK;
      break;
    case LOCK_EX:
      whole.l_type = F_WRLCK;
      break;
    case LOCK_UN:
      whole.l_type = F_UNLCK;
      break;
    default:
      errno = EINVAL;
      return -1;
  }
  whole.l_whence = SEEK_SET;
  whole.l_start = 0;
  whole.l_len = 0; /* to the end of the file, however far it grows */
  if (fcntl(fd, (operation & LOCK_NB) ? F_OFD_SETLK : F_OFD_SETLKW, &whole) == 0) return 0;
  /* flock's word for a lock held elsewhere. */
  if (errno == EAGAIN || errno == EACCES) errno = EWOULDBLOCK;
  return -1;
}
