#include "edge/handshake_budget.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

namespace edge {

std::shared_ptr<PendingHandshake> HandshakeBudget::Enter(boost::asio::any_io_executor ex, int fd,
                                                         int limit, int* pending) {
  auto h = std::make_shared<PendingHandshake>();
  h->ex = std::move(ex);
  h->fd = fd;
  std::shared_ptr<PendingHandshake> evicted;
  {
    core::MutexLock lk(mu_);
    if (pending) *pending = static_cast<int>(pending_.size());
    if (limit > 0 && static_cast<int>(pending_.size()) >= limit) {
      evicted = std::move(pending_.front());
      evicted->linked = false;
      pending_.pop_front();
    }
    h->pos = pending_.insert(pending_.end(), h);
    h->linked = true;
  }
  if (evicted) drop(std::move(evicted));
  return h;
}

void HandshakeBudget::Leave(const std::shared_ptr<PendingHandshake>& h) {
  h->done = true;
  core::MutexLock lk(mu_);
  if (!h->linked) return;
  h->linked = false;
  pending_.erase(h->pos);
}

bool HandshakeBudget::EvictOldest() {
  std::shared_ptr<PendingHandshake> evicted;
  {
    core::MutexLock lk(mu_);
    if (pending_.empty()) return false;
    evicted = std::move(pending_.front());
    evicted->linked = false;
    pending_.pop_front();
  }
  drop(std::move(evicted));
  return true;
}

int HandshakeBudget::Pending() const {
  core::MutexLock lk(mu_);
  return static_cast<int>(pending_.size());
}

void HandshakeBudget::drop(std::shared_ptr<PendingHandshake> h) {
  // On the connection's own thread, where `done` is decided: a handshake
  // that finished meanwhile keeps its client, and the descriptor is still
  // the client's while `done` is false (it is closed only after the
  // handshake has left). Shutting the socket down ends the handshake's
  // reads and writes as if the client had gone.
  auto ex = h->ex;
  boost::asio::post(ex, [h = std::move(h)] {
    if (!h->done) ::shutdown(h->fd, SHUT_RDWR);
  });
}

}  // namespace edge
