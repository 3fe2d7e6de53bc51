// A far link on loopback: listens on 127.0.0.1:6000+N and passes every
// connection on to an X server's Unix socket, holding each chunk it reads
// the given time before it writes it on, in both directions. What is in
// flight is not bounded by the delay: a chunk read at t leaves at t+delay
// whatever came before it, so a sender that pipelines gets the link's
// bandwidth and pays the delay once, as over a real link with a long
// round trip. Each direction holds at most kMaxQueued bytes; past that it
// stops reading until the far side has taken some (a sender's socket then
// fills, as at a link's bottleneck).
//
// Usage: bench_delayrelay N SERVER_NUMBER DELAY_MS
// (prints "ready" on stdout once it listens; ends on SIGTERM or SIGINT).
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kMaxQueued = 64u << 20;

long long nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

struct Chunk {
  long long due;
  std::string bytes;
  size_t sent = 0;
};

// One direction of a connection: read from `from`, write to `to`.
struct Way {
  int from = -1, to = -1;
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool eof = false;       // `from` has ended: shut `to` down once empty
  bool shutDown = false;
};

struct Pair {
  Way up, down;  // client to server, server to client
  bool dead = false;
};

int epollFd = -1;
int timerFd = -1;
long long delayNs = 0;
volatile sig_atomic_t stopping = 0;

void onSignal(int) { stopping = 1; }

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Interest of both sockets of a pair follows what each way can do now.
void rearm(Pair& pair, int fd) {
  uint32_t events = 0;
  Way* readers[] = {&pair.up, &pair.down};
  for (Way* way : readers) {
    if (way->from == fd && !way->eof && way->queued < kMaxQueued) events |= EPOLLIN;
    if (way->to == fd && !way->queue.empty() && way->queue.front().due <= nowNs()) events |= EPOLLOUT;
  }
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &pair;
  epoll_ctl(epollFd, EPOLL_CTL_MOD, fd, &ev);
}

void armTimer(const std::vector<std::unique_ptr<Pair>>& pairs) {
  long long earliest = 0;
  for (const auto& pair : pairs) {
    for (const Way* way : {&pair->up, &pair->down}) {
      if (!way->queue.empty() && (earliest == 0 || way->queue.front().due < earliest)) earliest = way->queue.front().due;
    }
  }
  itimerspec spec{};
  if (earliest != 0) {
    spec.it_value.tv_sec = earliest / 1000000000LL;
    spec.it_value.tv_nsec = earliest % 1000000000LL;
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  }
  timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

// Reads what `way` has waiting; false when the pair is to close.
bool readWay(Way& way) {
  static std::string buffer(kReadSize, '\0');
  while (way.queued < kMaxQueued) {
    ssize_t got = read(way.from, buffer.data(), buffer.size());
    if (got > 0) {
      way.queue.push_back(Chunk{nowNs() + delayNs, buffer.substr(0, static_cast<size_t>(got))});
      way.queued += static_cast<size_t>(got);
      if (static_cast<size_t>(got) < buffer.size()) return true;
      continue;
    }
    if (got == 0) {
      way.eof = true;
      return true;
    }
    return errno == EAGAIN || errno == EINTR;
  }
  return true;
}

// Writes what is due on `way`; false when the pair is to close.
bool writeWay(Way& way) {
  long long now = nowNs();
  while (!way.queue.empty() && way.queue.front().due <= now) {
    Chunk& chunk = way.queue.front();
    ssize_t put = write(way.to, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent);
    if (put < 0) return errno == EAGAIN || errno == EINTR;
    chunk.sent += static_cast<size_t>(put);
    way.queued -= static_cast<size_t>(put);
    if (chunk.sent < chunk.bytes.size()) return true;
    way.queue.pop_front();
  }
  if (way.queue.empty() && way.eof && !way.shutDown) {
    shutdown(way.to, SHUT_WR);
    way.shutDown = true;
  }
  return true;
}

int connectServer(int serverNumber) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/tmp/.X11-unix/X%d", serverNumber);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s N SERVER_NUMBER DELAY_MS\n", argv[0]);
    return 2;
  }
  int number = std::atoi(argv[1]);
  int serverNumber = std::atoi(argv[2]);
  delayNs = static_cast<long long>(std::atof(argv[3]) * 1e6);
  // Every chunk is a heap block of its own size. With the allocator's
  // defaults, a stream of mixed sizes (large images between small
  // requests) had the heap's top given back to the kernel and taken again,
  // and blocks over 128 KiB mapped each time: the page faults made the
  // relay itself the link's bottleneck for one sender and not another.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);

  int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(6000 + number));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listenFd, 128) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d: %s\n", 6000 + number, std::strerror(errno));
    return 1;
  }
  setNonBlocking(listenFd);
  epollFd = epoll_create1(EPOLL_CLOEXEC);
  timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &listenFd;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, listenFd, &ev);
  ev.data.ptr = &timerFd;
  epoll_ctl(epollFd, EPOLL_CTL_ADD, timerFd, &ev);
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<std::unique_ptr<Pair>> pairs;
  epoll_event events[64];
  while (!stopping) {
    int n = epoll_wait(epollFd, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; i++) {
      void* tag = events[i].data.ptr;
      if (tag == &listenFd) {
        int client;
        while ((client = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
          int server = connectServer(serverNumber);
          if (server < 0) {
            close(client);
            continue;
          }
          setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          setNonBlocking(client);
          setNonBlocking(server);
          auto pair = std::make_unique<Pair>();
          pair->up.from = pair->down.to = client;
          pair->up.to = pair->down.from = server;
          epoll_event add{};
          add.events = EPOLLIN;
          add.data.ptr = pair.get();
          epoll_ctl(epollFd, EPOLL_CTL_ADD, client, &add);
          epoll_ctl(epollFd, EPOLL_CTL_ADD, server, &add);
          pairs.push_back(std::move(pair));
        }
        continue;
      }
      if (tag == &timerFd) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t got = read(timerFd, &expirations, sizeof expirations);
        continue;
      }
      Pair& pair = *static_cast<Pair*>(tag);
      if (pair.dead) continue;
      bool ok = true;
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        for (Way* way : {&pair.up, &pair.down}) {
          if (!way->eof && way->queued < kMaxQueued) ok = ok && readWay(*way);
        }
      }
      if (!ok) pair.dead = true;
    }
    // Due chunks leave, and every pair's interest follows its queues.
    for (auto& pair : pairs) {
      if (pair->dead) continue;
      if (!writeWay(pair->up) || !writeWay(pair->down)) {
        pair->dead = true;
        continue;
      }
      if (pair->up.shutDown && pair->down.shutDown) {
        pair->dead = true;
        continue;
      }
      rearm(*pair, pair->up.from);
      rearm(*pair, pair->down.from);
    }
    for (size_t i = 0; i < pairs.size();) {
      if (pairs[i]->dead) {
        close(pairs[i]->up.from);
        close(pairs[i]->down.from);
        pairs.erase(pairs.begin() + static_cast<long>(i));
      } else {
        i++;
      }
    }
    armTimer(pairs);
  }
  return 0;
}
