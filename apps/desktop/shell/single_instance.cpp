/*
 * Decides which launch is the primary through a non-blocking file lock, and lets later launches
 * reach it over a Unix socket beside that lock. acquire settles the role; a primary then calls
 * listen, which serves requests on its own thread, and a secondary calls hand_over, which sends
 * one message and waits briefly for a reply. The lock is what counts: the socket is removed and
 * created only while the lock is held. The destructor stops the thread before it closes what the
 * thread uses.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/temp_folder.hpp"

namespace fs = std::filesystem;

namespace plexa::shell {
namespace {

// False when the path and its closing zero don't fit sun_path; a cut path would name a different
// socket.
bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

}  // namespace

fs::path SingleInstance::default_runtime_dir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset. The user id in the fallback name keeps users of a shared
  // temporary folder apart.
  if (xdg && *xdg) return xdg;
  return base::temp_folder() / ("plexa-" + std::to_string(getuid()));
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::string& identifier,
                                                                      const fs::path& runtime_dir) {
  if (mkdir(runtime_dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error(std::string("cannot create ") + runtime_dir.string() + ": " + std::strerror(errno));
  // A folder that another user owns or can write could hold a fake socket.
  struct stat st;
  // lstat refuses a symbolic link even if it leads to a proper folder. The mask tests write access
  // for group and others: 0755 passes, 0775 leaves 020 and is refused.
  if (lstat(runtime_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 022) != 0)
    return base::Error(runtime_dir.string() + " is not a private folder of this user");
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->socket_path_ = runtime_dir / (identifier + ".sock");
  fs::path lock_path = runtime_dir / (identifier + ".lock");
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0)
    return base::Error(std::string("cannot open ") + lock_path.string() + ": " + std::strerror(errno));
  // The kernel drops the lock when its holder dies, so a crash leaves nothing to clean up. The
  // lock file itself stays, as deleting it could let two launches lock different files of the same
  // name.
  if (flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      return base::Error(std::string("cannot lock ") + lock_path.string() + ": " + std::strerror(errno));
    // listen_fd_ stays -1 here, so the destructor of a secondary leaves the primary's socket in
    // place.
    self->role_ = Role::Secondary;
    return self;
  }
  // We hold the lock, so a socket left behind by a crashed instance is stale.
  ::unlink(self->socket_path_.c_str());
  sockaddr_un addr;
  if (!fill_address(addr, self->socket_path_)) return base::Error("socket path too long");
  self->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (self->listen_fd_ < 0) return base::Error(std::string("socket: ") + std::strerror(errno));
  // bind takes the socket's mode from the umask, which is process-wide and so is put back right
  // after.
  mode_t old = umask(077);
  int rc = ::bind(self->listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  // From here on the kernel queues connections, so a launch that arrives before listen() is called
  // can still connect and send.
  if (rc != 0 || ::listen(self->listen_fd_, 8) != 0)
    return base::Error(std::string("cannot listen on ") + self->socket_path_.string() + ": " + std::strerror(errno));
  return self;
}

SingleInstance::~SingleInstance() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  // The thread polls both descriptors, so it must have ended before they are closed.
  if (listener_.joinable()) listener_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  // Released last: with the lock gone earlier, a new primary could bind its socket and have it
  // unlinked here.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SingleInstance::hand_over() const {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return false;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (ok) {
    const char msg[] = "focus\n";
    // Six bytes, without the closing zero. MSG_NOSIGNAL turns a vanished primary into an error
    // instead of a SIGPIPE that ends the process.
    ok = ::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof msg - 1);
    char ack;
    // Wait briefly for the primary to take the request before ending.
    pollfd p{fd, POLLIN, 0};
    if (ok && ::poll(&p, 1, 2000) > 0) (void)!::read(fd, &ack, 1);
  }
  ::close(fd);
  return ok;
}

void SingleInstance::listen(std::function<void()> on_focus) {
  if (role_ != Role::Primary || listen_fd_ < 0 || listener_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  listener_ = std::jthread([this, on_focus = std::move(on_focus)](std::stop_token) {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Looked at before the socket, so shutdown wins over waiting connections. The poll has no
      // timeout and would not notice a stop token, hence the eventfd.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Only the same user can connect: the folder is private.
      char buf[64];
      pollfd p{c, POLLIN, 0};
      // A silent client holds up the others for one second at most. The bytes are not examined,
      // and the reply goes out after on_focus returns, so a slow callback keeps hand_over waiting
      // up to its own limit.
      if (::poll(&p, 1, 1000) > 0 && ::read(c, buf, sizeof buf) > 0) {
        on_focus();
        (void)!::send(c, "k", 1, MSG_NOSIGNAL);
      }
      ::close(c);
    }
  });
}

}  // namespace plexa::shell
