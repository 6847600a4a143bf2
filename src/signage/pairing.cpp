/*
 * Ties the pairing request and reply to their JSON keys; each record is built on first use and
 * shared by later calls.
 */
#include "signage/pairing.h"

namespace signage {

template <>
const JsonRecord& JsonRecordOf<PairRequest>() {
  static const JsonRecord r = MakeJsonRecord<PairRequest>(JsonField<&PairRequest::code>{"code"});
  return r;
}

template <>
const JsonRecord& JsonRecordOf<PairReply>() {
  static const JsonRecord r = MakeJsonRecord<PairReply>(
      JsonField<&PairReply::device_id>{"deviceId"}, JsonField<&PairReply::token>{"token"});
  return r;
}

}  // namespace signage
