/*
 * Supplies the read, write and control callbacks of a BIO over a platform socket, working on a
 * SocketBioState attached as the BIO's data. Waits are bounded by the state's deadline, and
 * failures are stored as codes in last_error.
 */
#include "transport/tls/socket_bio.h"

namespace brindleport {
namespace {

SocketBioState* StateOf(BIO* bio) { return static_cast<SocketBioState*>(BIO_get_data(bio)); }

// Milliseconds left before the state's deadline: -1 without one, 0 once it
// has passed. Rounded up, so that a wait never ends before the deadline.
int MsLeft(const SocketBioState& state) {
  if (!state.deadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *state.deadline - std::chrono::steady_clock::now());
  // A deadline 0.4 ms away rounds up to 1. A past deadline gives a negative count, which is
  // clamped to 0.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

int ReadSocket(BIO* bio, char* buffer, int size) {
  // Retry flags are never set, so the library treats every -1 as final instead of retrying.
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  SocketBioState* state = StateOf(bio);
  int error = 0;
  const int left = MsLeft(*state);
  if (left >= 0) {
    // Once the deadline is reached, the read fails as timed out without waiting, as does a wait
    // that ends with nothing readable.
    const int ready = left == 0 ? 0 : WaitSocketReadable(state->socket, left, &error);
    if (ready <= 0) {
      state->last_error = ready == 0 ? kSocketTimedOut : error;
      return -1;
    }
  }
  const ptrdiff_t count = SocketReceive(state->socket, buffer, static_cast<size_t>(size), &error);
  // A zero-byte receive marks end of stream, which BIO_CTRL_EOF then reports.
  if (count == 0) state->eof = true;
  if (count < 0) {
    // The socket blocks with a receive time-out set, so "would block" can
    // only mean that time-out expired.
    state->last_error = error == kSocketWouldBlock ? kSocketTimedOut : error;
  }
  return static_cast<int>(count);
}

int WriteSocket(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  SocketBioState* state = StateOf(bio);
  int error = 0;
  int timeout_ms = state->send_timeout_ms;
  const int left = MsLeft(*state);
  if (left == 0) {
    state->last_error = kSocketTimedOut;
    return -1;
  }
  // The wait for room is the shorter of send_timeout_ms and the time left, or just the time left
  // when no send limit is set. For example, 5000 with 1200 left gives 1200.
  if (left > 0 && (timeout_ms <= 0 || left < timeout_ms)) timeout_ms = left;
  const ptrdiff_t count =
      SocketSend(state->socket, data, static_cast<size_t>(size), timeout_ms, &error);
  if (count < 0) state->last_error = error;
  return static_cast<int>(count);
}

long ControlSocket(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      return StateOf(bio)->eof ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace

BIO_METHOD* NewSocketBioMethod() {
  const int index = BIO_get_new_index();
  if (index == -1) return nullptr;
  BIO_METHOD* method = BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "brindleport socket");
  if (method == nullptr) return nullptr;
  if (BIO_meth_set_read(method, ReadSocket) != 1 ||
      BIO_meth_set_write(method, WriteSocket) != 1 ||
      BIO_meth_set_ctrl(method, ControlSocket) != 1) {
    BIO_meth_free(method);
    return nullptr;
  }
  return method;
}

BIO* NewSocketBio(const BIO_METHOD* method, SocketBioState* state) {
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, state);
  // Marking the BIO initialised lets the library call its read and write. `state` is borrowed, not
  // owned.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace brindleport
