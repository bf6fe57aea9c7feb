/*
 * Represents an error chain as a linked list of immutable, shared nodes, each holding its full
 * text and the next cause. Wrapping adds a node in front, and Is follows the causes comparing node
 * identity, not text.
 */
#include "platform/error/error.h"

namespace platform::error {

struct Error::Rep {
  std::string text;
  Error cause;
};

Error Error::New(std::string text) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), Error()}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(text), std::move(cause)}));
}

// Returns a reference, so success needs a static empty string to refer to; Cause does likewise.
const std::string& Error::Text() const {
  static const std::string kEmpty;
  return rep_ ? rep_->text : kEmpty;
}

const Error& Error::Cause() const {
  static const Error kNone;
  return rep_ ? rep_->cause : kNone;
}

Error Wrap(std::string_view context, const Error& cause) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.Text().size());
  text.append(context).append(": ").append(cause.Text());
  return Error::WithCause(std::move(text), cause);
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; !e->ok(); e = &e->Cause()) {
    if (*e == target) return true;
  }
  // Reached when no node matched; success matches only success.
  return err.ok() && target.ok();
}

bool Contains(const Error& err, std::string_view needle) {
  return !err.ok() && err.Text().find(needle) != std::string::npos;
}

}  // namespace platform::error
