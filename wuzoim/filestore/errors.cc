/*
 * Defines the store's error values and the table of numbered API errors. The plain errors are
 * single objects that other code returns and compares against. The numbered ones start as constant
 * rows, which the first call of ApiErrors turns into a map of shared, immutable ApiError objects;
 * the named pointers and NewLSMessageTTLInvalidError then look up their entry there. ApiError
 * renders itself either as a short text or as compact JSON.
 */
#include "wuzoim/filestore/errors.h"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace wuzoim::filestore {

// These objects are set up at program start, in the order written here. The order relative to
// other source files is not fixed, so a global initialised elsewhere must not copy one of them.
// The API table below is free of that limit, as it is built on demand.
const Error ErrStoreClosed = Error::New("store is closed");
const Error ErrStoreMsgNotFound = Error::New("no message found");
const Error ErrStoreEOF = Error::New("stream store EOF");
const Error ErrMaxMsgs = Error::New("maximum messages exceeded");
const Error ErrMaxBytes = Error::New("maximum bytes exceeded");
const Error ErrMaxMsgsPerSubject = Error::New("maximum messages per subject exceeded");
const Error ErrStoreSnapshotInProgress = Error::New("snapshot in progress");
const Error ErrMsgTooLarge = Error::New("message to large");
const Error ErrSequenceMismatch = Error::New("expected sequence does not match store");
// Callers tell errors apart by comparing with these objects, either directly or through
// platform::error::Is, and not by their text. The encryption tests do both: a direct comparison
// for errNoMainKey, and Is for errBadKeySize.
const Error errNoCache = Error::New("no message cache");
const Error errBadMsg = Error::New("malformed or corrupt message");
const Error errDeletedMsg = Error::New("deleted message");
const Error errPartialCache = Error::New("partial cache");
const Error errNoPending = Error::New("message block does not have pending data");
const Error errNotReadable = Error::New("storage directory not readable");
const Error errCorruptState = Error::New("corrupt state file");
const Error errPriorState = Error::New("prior state file");
const Error errPendingData = Error::New("pending data still present");
const Error errNoEncryption = Error::New("encryption not enabled");
// Raised for a block key file of the wrong length: one cut to 63 bytes gives this error, where AES
// files have 64 bytes and ChaCha files 72.
const Error errBadKeySize = Error::New("encryption bad key size");
const Error errNoMsgBlk = Error::New("no message block");
// Answers a cipher value that selects no algorithm, such as NoCipher or an out-of-range 7 passed
// to the key functions. Opening a store that has a key generator but NoCipher ends here too.
const Error errUnknownCipher = Error::New("unknown cipher");
// Means that no key generator was given for a store that has encrypted files. A generator that
// yields the wrong key is a different failure with its own text, so this one points at the
// configuration and not at the secret.
const Error errNoMainKey = Error::New("encrypted store encountered with no main key");
const Error errNoBlkData = Error::New("message block data missing");
const Error errStateTooBig = Error::New("store state too big for optional write");
const Error ErrInvalidVersion = Error::New("thw: encoded version not known");

// Puts the description before the number: entry 10059 reads "stream not found (10059)". Code is
// left out, so two errors that differ only in Code give the same text. A zero ErrCode is still
// printed, as "(0)", whereas ToJSON drops it.
std::string ApiError::Error() const { return fmt::format("{} ({})", Description, ErrCode); }

// Writes the keys in a fixed order with no spaces, so equal errors give equal bytes. Entry 10059
// becomes {"code":404,"err_code":10059,"description":"stream not found"}, and an error with
// neither number nor text shrinks to the code alone.
std::string ApiError::ToJSON() const {
  rapidjson::StringBuffer sb;
  // The writer keeps a reference to the buffer and appends to it directly, so the buffer is
  // declared first and outlives it.
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartObject();
  w.Key("code");
  // Written without a condition, even when it is zero, so a reader can count on this key being
  // present.
  w.Int(Code);
  // Zero stands for no number, and the key is then absent instead of being sent as 0.
  if (ErrCode != 0) {
    w.Key("err_code");
    w.Uint(ErrCode);
  }
  // An empty description is left out in the same way, so a reader has to accept an object without
  // the key.
  if (!Description.empty()) {
    w.Key("description");
    // Passing the length spares the writer a search for the terminating null and keeps a null
    // inside the text from cutting it short. The writer escapes quotes, backslashes and control
    // characters itself, so the text must arrive unescaped. The cast is there because rapidjson
    // counts in its own, narrower size type.
    w.String(Description.data(), static_cast<rapidjson::SizeType>(Description.size()));
  }
  // Closes the object opened above; without it the buffer would hold an incomplete JSON text.
  w.EndObject();
  // Copies the text out, since the buffer's memory goes away when the function returns.
  return std::string(sb.GetString(), sb.GetSize());
}

namespace {

// One line of the table, kept to plain numbers and a pointer so that kRows can be a compile-time
// constant. The table therefore exists before any code runs, and building the map from it at
// start-up is possible from any file. The pointers refer to string literals, which last for the
// whole program.
struct Row {
  // The lookup key, which has to be unique in the table. The rows run upward from 10002 to 10167,
  // but nothing depends on that order, as the map sorts them itself.
  ErrorIdentifier num;
  // Becomes Code, the "code" member of the JSON. It says what kind of failure this is and is
  // shared by many rows: 10059 and 10014 both carry 404.
  int code;
  // Copied into the ApiError when the map is built. It is the text that Error and ToJSON show, so
  // a change here is visible to whoever reads those.
  const char* description;
};

// Only the rows this system can raise or names carry their texts as users see them; the others
// describe the error in the words of its name.
constexpr Row kRows[] = {
    {10002, 400, "account resources exceeded"},                     // LSAccountResourcesExceededErr
    {10003, 400, "bad request"},                                    // LSBadRequestErr
    {10004, 503, "cluster incomplete"},                             // LSClusterIncompleteErr
    {10005, 400, "cluster no peers"},                               // LSClusterNoPeersErrF
    {10006, 500, "log store not in clustered mode"},                // LSClusterNotActiveErr
    {10007, 500, "log store cluster not assigned to this server"},  // LSClusterNotAssignedErr
    {10008, 503, "cluster not avail"},                              // LSClusterNotAvailErr
    {10009, 500, "log store cluster can not handle request"},       // LSClusterNotLeaderErr
    {10010, 503, "cluster required"},                               // LSClusterRequiredErr
    {10011, 400, "cluster tags"},                                   // LSClusterTagsErr
    {10012, 500, "consumer create"},                                // LSConsumerCreateErrF
    {10013, 400, "consumer name already in use"},                   // LSConsumerNameExistErr
    {10014, 404, "consumer not found"},                             // LSConsumerNotFoundErr
    {10015, 400, "snapshot deliver subject invalid"},      // LSSnapshotDeliverSubjectInvalidErr
    {10016, 400, "consumer durable name not in subject"},  // LSConsumerDurableNameNotInSubjectErr
    {10017, 400,
     "consumer durable name not match subject"},    // LSConsumerDurableNameNotMatchSubjectErr
    {10018, 400, "consumer durable name not set"},  // LSConsumerDurableNameNotSetErr
    {10019, 400,
     "consumer ephemeral with durable in subject"},  // LSConsumerEphemeralWithDurableInSubjectErr
    {10020, 400, "consumer ephemeral with durable name"},  // LSConsumerEphemeralWithDurableNameErr
    {10021, 400, "stream external api overlap"},           // LSStreamExternalApiOverlapErrF
    {10022, 400, "stream external del prefix overlaps"},   // LSStreamExternalDelPrefixOverlapsErrF
    {10023, 503, "insufficient resources"},                // LSInsufficientResourcesErr
    {10024, 400,
     "stream invalid external delivery subj"},  // LSStreamInvalidExternalDeliverySubjErrF
    {10025, 400, "invalid JSON"},               // LSInvalidJSONErr
    {10026, 400, "maximum consumers limit"},    // LSMaximumConsumersLimitErr
    {10027, 400, "maximum streams limit"},      // LSMaximumStreamsLimitErr
    {10028, 500, "insufficient memory resources available"},   // LSMemoryResourcesExceededErr
    {10029, 500, "mirror consumer setup failed"},              // LSMirrorConsumerSetupFailedErrF
    {10030, 400, "mirror max message size too big"},           // LSMirrorMaxMessageSizeTooBigErr
    {10031, 400, "mirror with sources"},                       // LSMirrorWithSourcesErr
    {10032, 400, "mirror with start seq and time"},            // LSMirrorWithStartSeqAndTimeErr
    {10033, 400, "mirror with subject filters"},               // LSMirrorWithSubjectFiltersErr
    {10034, 400, "mirror with subjects"},                      // LSMirrorWithSubjectsErr
    {10035, 503, "no account"},                                // LSNoAccountErr
    {10036, 503, "cluster un support feature"},                // LSClusterUnSupportFeatureErr
    {10037, 404, "no message found"},                          // LSNoMessageFoundErr
    {10038, 400, "not empty request"},                         // LSNotEmptyRequestErr
    {10039, 503, "not enabled for account"},                   // LSNotEnabledForAccountErr
    {10040, 400, "cluster peer not member"},                   // LSClusterPeerNotMemberErr
    {10041, 500, "raft general"},                              // LSRaftGeneralErrF
    {10042, 500, "restore subscribe failed"},                  // LSRestoreSubscribeFailedErrF
    {10043, 400, "sequence not found"},                        // LSSequenceNotFoundErrF
    {10044, 400, "cluster server not member"},                 // LSClusterServerNotMemberErr
    {10045, 500, "source consumer setup failed"},              // LSSourceConsumerSetupFailedErrF
    {10046, 400, "source max message size too big"},           // LSSourceMaxMessageSizeTooBigErr
    {10047, 500, "insufficient storage resources available"},  // LSStorageResourcesExceededErr
    {10048, 500, "stream assignment"},                         // LSStreamAssignmentErrF
    {10049, 500, "stream create"},                             // LSStreamCreateErrF
    {10050, 500, "stream delete"},                             // LSStreamDeleteErrF
    {10051, 500, "stream general error"},                      // LSStreamGeneralErrorF
    {10052, 500, "stream invalid config"},                     // LSStreamInvalidConfigF
    {10053, 500, "stream limits"},                             // LSStreamLimitsErrF
    {10054, 400, "stream message exceeds maximum"},            // LSStreamMessageExceedsMaximumErr
    {10055, 400, "stream mirror not updatable"},               // LSStreamMirrorNotUpdatableErr
    {10056, 400, "stream mismatch"},                           // LSStreamMismatchErr
    {10057, 500, "stream msg delete failed"},                  // LSStreamMsgDeleteFailedF
    {10058, 400,
     "stream name already in use with a different configuration"},  // LSStreamNameExistErr
    {10059, 404, "stream not found"},                               // LSStreamNotFoundErr
    {10060, 400, "stream not match"},                               // LSStreamNotMatchErr
    {10061, 400, "stream replicas not updatable"},    // LSStreamReplicasNotUpdatableErr
    {10062, 500, "stream restore"},                   // LSStreamRestoreErrF
    {10063, 503, "stream sequence not match"},        // LSStreamSequenceNotMatchErr
    {10064, 500, "stream snapshot"},                  // LSStreamSnapshotErrF
    {10065, 400, "stream subject overlap"},           // LSStreamSubjectOverlapErr
    {10066, 500, "stream template create"},           // LSStreamTemplateCreateErrF
    {10067, 500, "stream template delete"},           // LSStreamTemplateDeleteErrF
    {10068, 404, "stream template not found"},        // LSStreamTemplateNotFoundErr
    {10069, 500, "stream update"},                    // LSStreamUpdateErrF
    {10070, 400, "stream wrong last msg ID"},         // LSStreamWrongLastMsgIDErrF
    {10071, 400, "stream wrong last sequence"},       // LSStreamWrongLastSequenceErrF
    {10072, 500, "temp storage failed"},              // LSTempStorageFailedErr
    {10073, 400, "template name not match subject"},  // LSTemplateNameNotMatchSubjectErr
    {10074, 500,
     "replicas > 1 not supported in non-clustered mode"},  // LSStreamReplicasNotSupportedErr
    {10075, 503, "peer remap"},                            // LSPeerRemapErr
    {10076, 503, "log store not enabled"},                 // LSNotEnabledErr
    {10077, 503, "stream store failed"},                   // LSStreamStoreFailedF
    {10078, 400, "consumer config required"},              // LSConsumerConfigRequiredErr
    {10079, 400, "consumer deliver to wildcards"},         // LSConsumerDeliverToWildcardsErr
    {10080, 400, "consumer push max waiting"},             // LSConsumerPushMaxWaitingErr
    {10081, 400, "consumer deliver cycle"},                // LSConsumerDeliverCycleErr
    {10082, 400,
     "consumer max pending ack policy required"},        // LSConsumerMaxPendingAckPolicyRequiredErr
    {10083, 400, "consumer small heartbeat"},            // LSConsumerSmallHeartbeatErr
    {10084, 400, "consumer pull requires ack"},          // LSConsumerPullRequiresAckErr
    {10085, 400, "consumer pull not durable"},           // LSConsumerPullNotDurableErr
    {10086, 400, "consumer pull with rate limit"},       // LSConsumerPullWithRateLimitErr
    {10087, 400, "consumer max waiting negative"},       // LSConsumerMaxWaitingNegativeErr
    {10088, 400, "consumer HB requires push"},           // LSConsumerHBRequiresPushErr
    {10089, 400, "consumer FC requires push"},           // LSConsumerFCRequiresPushErr
    {10090, 400, "consumer direct requires push"},       // LSConsumerDirectRequiresPushErr
    {10091, 400, "consumer direct requires ephemeral"},  // LSConsumerDirectRequiresEphemeralErr
    {10092, 400, "consumer on mapped"},                  // LSConsumerOnMappedErr
    {10093, 400, "consumer filter not subset"},          // LSConsumerFilterNotSubsetErr
    {10094, 400, "consumer invalid policy"},             // LSConsumerInvalidPolicyErrF
    {10095, 400, "consumer invalid sampling"},           // LSConsumerInvalidSamplingErrF
    {10096, 500, "stream invalid"},                      // LSStreamInvalidErr
    {10097, 400, "stream header exceeds maximum"},       // LSStreamHeaderExceedsMaximumErr
    {10098, 400, "consumer WQ requires explicit ack"},   // LSConsumerWQRequiresExplicitAckErr
    {10099, 400, "consumer WQ multiple unfiltered"},     // LSConsumerWQMultipleUnfilteredErr
    {10100, 400, "consumer WQ consumer not unique"},     // LSConsumerWQConsumerNotUniqueErr
    {10101, 400, "consumer WQ consumer not deliver all"},  // LSConsumerWQConsumerNotDeliverAllErr
    {10102, 400, "consumer name too long"},                // LSConsumerNameTooLongErrF
    {10103, 400, "consumer bad durable name"},             // LSConsumerBadDurableNameErr
    {10104, 500, "consumer store failed"},                 // LSConsumerStoreFailedErrF
    {10105, 400, "consumer existing active"},              // LSConsumerExistingActiveErr
    {10106, 400,
     "consumer replacement with different name"},   // LSConsumerReplacementWithDifferentNameErr
    {10107, 400, "consumer description too long"},  // LSConsumerDescriptionTooLongErrF
    {10108, 400,
     "consumer with flow control needs heartbeats"},   // LSConsumerWithFlowControlNeedsHeartbeats
    {10109, 400, "stream sealed"},                     // LSStreamSealedErr
    {10110, 500, "stream purge failed"},               // LSStreamPurgeFailedF
    {10111, 500, "stream rollup failed"},              // LSStreamRollupFailedF
    {10112, 400, "consumer invalid deliver subject"},  // LSConsumerInvalidDeliverSubject
    {10113, 400, "stream max bytes required"},         // LSStreamMaxBytesRequired
    {10114, 400, "consumer max request batch negative"},    // LSConsumerMaxRequestBatchNegativeErr
    {10115, 400, "consumer max request expires to small"},  // LSConsumerMaxRequestExpiresToSmall
    {10116, 400, "consumer max deliver backoff"},           // LSConsumerMaxDeliverBackoffErr
    {10117, 500, "stream info max subjects"},               // LSStreamInfoMaxSubjectsErr
    {10118, 500, "stream offline"},                         // LSStreamOfflineErr
    {10119, 500, "consumer offline"},                       // LSConsumerOfflineErr
    {10120, 400, "no limits"},                              // LSNoLimitsErr
    {10121, 400, "consumer max pending ack excess"},        // LSConsumerMaxPendingAckExcessErrF
    {10122, 400, "stream max stream bytes exceeded"},       // LSStreamMaxStreamBytesExceeded
    {10123, 400, "stream move and scale"},                  // LSStreamMoveAndScaleErr
    {10124, 400, "stream move in progress"},                // LSStreamMoveInProgressF
    {10125, 400, "consumer max request batch exceeded"},    // LSConsumerMaxRequestBatchExceededF
    {10126, 400, "consumer replicas exceeds stream"},       // LSConsumerReplicasExceedsStream
    {10127, 400,
     "consumer name contains path separators"},  // LSConsumerNameContainsPathSeparatorsErr
    {10128, 400, "stream name contains path separators"},  // LSStreamNameContainsPathSeparatorsErr
    {10129, 400, "stream move not in progress"},           // LSStreamMoveNotInProgress
    {10130, 400, "stream name exist restore failed"},      // LSStreamNameExistRestoreFailedErr
    {10131, 400,
     "consumer create filter subject mismatch"},  // LSConsumerCreateFilterSubjectMismatchErr
    {10132, 400,
     "consumer create durable and name mismatch"},      // LSConsumerCreateDurableAndNameMismatch
    {10133, 400, "replicas count cannot be negative"},  // LSReplicasCountCannotBeNegative
    {10134, 400, "consumer replicas should match stream"},   // LSConsumerReplicasShouldMatchStream
    {10135, 400, "consumer metadata length"},                // LSConsumerMetadataLengthErrF
    {10136, 400, "consumer duplicate filter subjects"},      // LSConsumerDuplicateFilterSubjects
    {10137, 400, "consumer multiple filters not allowed"},   // LSConsumerMultipleFiltersNotAllowed
    {10138, 400, "consumer overlapping subject filters"},    // LSConsumerOverlappingSubjectFilters
    {10139, 400, "consumer empty filter"},                   // LSConsumerEmptyFilter
    {10140, 400, "source duplicate detected"},               // LSSourceDuplicateDetected
    {10141, 400, "source invalid stream name"},              // LSSourceInvalidStreamName
    {10142, 400, "mirror invalid stream name"},              // LSMirrorInvalidStreamName
    {10143, 400, "mirror with first seq"},                   // LSMirrorWithFirstSeqErr
    {10144, 400, "source multiple filters not allowed"},     // LSSourceMultipleFiltersNotAllowed
    {10145, 400, "source invalid subject filter"},           // LSSourceInvalidSubjectFilter
    {10146, 400, "source invalid transform destination"},    // LSSourceInvalidTransformDestination
    {10147, 400, "source overlapping subject filters"},      // LSSourceOverlappingSubjectFilters
    {10148, 400, "consumer already exists"},                 // LSConsumerAlreadyExists
    {10149, 400, "consumer does not exist"},                 // LSConsumerDoesNotExist
    {10150, 400, "mirror multiple filters not allowed"},     // LSMirrorMultipleFiltersNotAllowed
    {10151, 400, "mirror invalid subject filter"},           // LSMirrorInvalidSubjectFilter
    {10152, 400, "mirror overlapping subject filters"},      // LSMirrorOverlappingSubjectFilters
    {10153, 400, "consumer inactive threshold excess"},      // LSConsumerInactiveThresholdExcess
    {10154, 400, "mirror invalid transform destination"},    // LSMirrorInvalidTransformDestination
    {10155, 400, "stream transform invalid source"},         // LSStreamTransformInvalidSource
    {10156, 400, "stream transform invalid destination"},    // LSStreamTransformInvalidDestination
    {10157, 400, "pedantic"},                                // LSPedanticErrF
    {10158, 409, "stream duplicate message conflict"},       // LSStreamDuplicateMessageConflict
    {10159, 400, "consumer priority policy without group"},  // LSConsumerPriorityPolicyWithoutGroup
    {10160, 400, "consumer invalid priority group"},         // LSConsumerInvalidPriorityGroupErr
    {10161, 400, "consumer empty group name"},               // LSConsumerEmptyGroupName
    {10162, 400, "consumer invalid group name"},             // LSConsumerInvalidGroupNameErr
    {10163, 503,
     "stream expected last seq per subject not ready"},  // LSStreamExpectedLastSeqPerSubjectNotReady
    {10164, 400, "stream wrong last sequence constant"},  // LSStreamWrongLastSequenceConstantErr
    {10165, 400, "invalid per-message TTL"},              // LSMessageTTLInvalidErr
    {10166, 400, "per-message TTL is disabled"},          // LSMessageTTLDisabledErr
    {10167, 429, "stream too many requests"},             // LSStreamTooManyRequests
};

// Turns the rows into the map, one shared object per number. It makes new objects whenever it is
// called, so pointers are only comparable because ApiErrors calls it a single time.
std::map<ErrorIdentifier, std::shared_ptr<const ApiError>> buildApiErrors() {
  std::map<ErrorIdentifier, std::shared_ptr<const ApiError>> m;
  for (const Row& r : kRows) {
    // The braces take the code before the number, the reverse of the order in Row: the row {10059,
    // 404, ...} becomes ApiError{404, 10059, ...}. emplace keeps the entry already present, so a
    // second row with a number in use would be dropped without a sign. The objects are const
    // because the same one is handed to whoever asks for that number.
    m.emplace(r.num, std::make_shared<const ApiError>(ApiError{r.code, r.num, r.description}));
  }
  return m;
}

}  // namespace

// The one way to the table, and usable at any moment, including while other globals are still
// being set up. The returned reference stays valid until the process ends.
const std::map<ErrorIdentifier, std::shared_ptr<const ApiError>>& ApiErrors() {
  // Built on the first call; the language makes other threads wait if they arrive meanwhile. The
  // map is allocated and never freed, so code that runs during program exit can still look errors
  // up. Nothing changes it afterwards, and so readers need no lock.
  static const auto* table = new std::map(buildApiErrors());
  return *table;
}

// The pointers below share their objects with the table, so a value found through ApiErrors and
// the named one compare equal as pointers. at throws for a number without a row, and here that
// would happen before main and end the program: removing a row means removing its name as well.
// This first one reads "log store not in clustered mode (10006)".
const std::shared_ptr<const ApiError> ErrLogStoreNotClustered = ApiErrors().at(10006);
const std::shared_ptr<const ApiError> ErrLogStoreNotAssigned = ApiErrors().at(10007);
// Numbers 10006, 10007 and 10009 all have code 500, so a caller that has to tell these three apart
// needs ErrCode. Number 10008, between them, has code 503 and gets no name here.
const std::shared_ptr<const ApiError> ErrLogStoreNotLeader = ApiErrors().at(10009);
// Code 400 with the text "consumer name already in use": a name clash is reported as a bad request
// and not as a conflict, for which the table has 409 in row 10158.
const std::shared_ptr<const ApiError> ErrLogStoreConsumerAlreadyUsed = ApiErrors().at(10013);
// The general shortage has code 503, while the memory and storage entries that follow have 500.
// Code that handles running out of resources by looking at Code alone would treat them
// differently.
const std::shared_ptr<const ApiError> ErrLogStoreResourcesExceeded = ApiErrors().at(10023);
const std::shared_ptr<const ApiError> ErrMemoryResourcesExceeded = ApiErrors().at(10028);
// Differs from the memory entry only in number and wording: 10028 and 10047 both carry 500.
const std::shared_ptr<const ApiError> ErrStorageResourcesExceeded = ApiErrors().at(10047);
// Applies when the name is taken by a stream with another configuration, as its text says. It has
// code 400, while the next entry, one number higher, has 404, so a slip of one digit here would
// turn a clash into a missing stream.
const std::shared_ptr<const ApiError> ErrLogStoreStreamAlreadyUsed = ApiErrors().at(10058);
const std::shared_ptr<const ApiError> ErrLogStoreStreamNotFound = ApiErrors().at(10059);
// The text behind this one is "replicas > 1 not supported in non-clustered mode", with code 500.
// ToJSON leaves the ">" as it is, since JSON does not need it escaped.
const std::shared_ptr<const ApiError> ErrReplicasNotSupported = ApiErrors().at(10074);
// Code 503, unlike the 500 of the clustering errors above: the whole feature is off, and not just
// one request misplaced.
const std::shared_ptr<const ApiError> ErrLogStoreNotEnabled = ApiErrors().at(10076);

// Returns the table's entry 10165 unless an option supplies an error of its own. With an empty
// list the result is "invalid per-message TTL (10165)" with code 400. The result is shared and
// const, so a caller who wants another wording has to pass a different error and cannot edit this
// one.
std::shared_ptr<const ApiError> NewLSMessageTTLInvalidError(
    std::initializer_list<ErrorOption> opts) {
  // Starts out fresh on each call, so what one caller's options set does not reach the next.
  ErrorOptions eopts;
  // The options run in the order given and write to the same struct, so where two of them set the
  // error, the later one decides.
  for (const auto& opt : opts) opt(eopts);
  // The supplied error replaces the standard one as a whole, with its own number, code and text;
  // nothing from entry 10165 is merged into it.
  if (eopts.err) return eopts.err;
  // Hands out the object already in the table, so repeated calls give the same pointer and create
  // no new error.
  return ApiErrors().at(LSMessageTTLInvalidErr);
}

}  // namespace wuzoim::filestore
