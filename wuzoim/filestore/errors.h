#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/error/error.h"
#include "wuzoim/filestore/avl/seqset.h"

namespace wuzoim::filestore {

using platform::error::Error;
using platform::error::Result;

// The store's fixed errors, compared by identity (also through wrapping).
extern const Error ErrStoreClosed;
extern const Error ErrStoreMsgNotFound;
extern const Error ErrStoreEOF;
extern const Error ErrMaxMsgs;
extern const Error ErrMaxBytes;
extern const Error ErrMaxMsgsPerSubject;
extern const Error ErrStoreSnapshotInProgress;
extern const Error ErrMsgTooLarge;
extern const Error ErrSequenceMismatch;
extern const Error errNoCache;
extern const Error errBadMsg;
extern const Error errDeletedMsg;
extern const Error errPartialCache;
extern const Error errNoPending;
extern const Error errNotReadable;
extern const Error errCorruptState;
extern const Error errPriorState;
extern const Error errPendingData;
extern const Error errNoEncryption;
extern const Error errBadKeySize;
extern const Error errNoMsgBlk;
extern const Error errUnknownCipher;
extern const Error errNoMainKey;
extern const Error errNoBlkData;
extern const Error errStateTooBig;
extern const Error ErrInvalidVersion;
using avl::ErrBadEncoding;
using avl::ErrBadVersion;

using ErrorIdentifier = uint16_t;

// A coded error of the stream and cluster catalogue.
struct ApiError {
  int Code = 0;
  ErrorIdentifier ErrCode = 0;
  std::string Description;

  // "description (number)".
  std::string Error() const;
  // {"code":…,"err_code":…,"description":…}; the last two are left out when empty.
  std::string ToJSON() const;
  // The same text as an error value, for callers that return errors.
  platform::error::Error AsError() const { return platform::error::Error::New(Error()); }
};

// The catalogue, numbers 10002 to 10167, built once before first use and never changed.
const std::map<ErrorIdentifier, std::shared_ptr<const ApiError>>& ApiErrors();

extern const std::shared_ptr<const ApiError> ErrLogStoreNotClustered;
extern const std::shared_ptr<const ApiError> ErrLogStoreNotAssigned;
extern const std::shared_ptr<const ApiError> ErrLogStoreNotLeader;
extern const std::shared_ptr<const ApiError> ErrLogStoreConsumerAlreadyUsed;
extern const std::shared_ptr<const ApiError> ErrLogStoreResourcesExceeded;
extern const std::shared_ptr<const ApiError> ErrMemoryResourcesExceeded;
extern const std::shared_ptr<const ApiError> ErrStorageResourcesExceeded;
extern const std::shared_ptr<const ApiError> ErrLogStoreStreamAlreadyUsed;
extern const std::shared_ptr<const ApiError> ErrLogStoreStreamNotFound;
extern const std::shared_ptr<const ApiError> ErrReplicasNotSupported;
extern const std::shared_ptr<const ApiError> ErrLogStoreNotEnabled;

constexpr ErrorIdentifier LSMessageTTLInvalidErr = 10165;
constexpr ErrorIdentifier LSMessageTTLDisabledErr = 10166;

// Options of the error constructors: each may leave a ready error to be returned instead.
struct ErrorOptions {
  std::shared_ptr<const ApiError> err;
};
using ErrorOption = std::function<void(ErrorOptions&)>;

std::shared_ptr<const ApiError> NewLSMessageTTLInvalidError(
    std::initializer_list<ErrorOption> opts = {});

}  // namespace wuzoim::filestore
