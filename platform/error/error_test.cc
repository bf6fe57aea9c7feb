/*
 * Pins down the error contract: success is empty and stays so when wrapped, equality goes by
 * identity, and wrapping keeps both text and cause.
 */
#include "platform/error/error.h"

#include <gtest/gtest.h>

namespace platform::error {
namespace {

const Error ErrClosed = Error::New("store is closed");

TEST(ErrorTest, SuccessIsEmpty) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(Wrap("ctx", ok).ok());
}

TEST(ErrorTest, IdentityNotText) {
  // The same text from a second New is a different error.
  Error same = Error::New("store is closed");
  EXPECT_FALSE(Is(same, ErrClosed));
  EXPECT_TRUE(Is(ErrClosed, ErrClosed));
}

TEST(ErrorTest, WrapKeepsCauseAndText) {
  Error dup = Error::New("Error 1062: Duplicate entry 'a' for key 'addr'");
  Error e = Wrap("failed to insert contact", Wrap("tx", dup));
  EXPECT_EQ(e.Text(), "failed to insert contact: tx: Error 1062: Duplicate entry 'a' for key 'addr'");
  EXPECT_TRUE(Is(e, dup));
  EXPECT_FALSE(Is(e, ErrClosed));
  EXPECT_TRUE(Contains(e, "Duplicate entry"));
  // WithCause takes its text as given, so ErrClosed must be found through the cause, here two
  // levels down.
  Error custom = Error::WithCause("open: store is closed (db-3)", ErrClosed);
  EXPECT_TRUE(Is(Wrap("x", custom), ErrClosed));
}

}  // namespace
}  // namespace platform::error
