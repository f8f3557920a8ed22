/*
 * Declares one constant table of ready-made protocol texts, so that output can use bytes that
 * already exist. Its members are string views, which refer to their text without owning or copying
 * it.
 */
#pragma once
// The prebuilt protocol fragments, constant and shared by every thread.
#include <array>
#include <cstddef>
#include <string_view>

namespace velk::util {

inline constexpr size_t PROTO_SHARED_SELECT_CMDS = 10;
inline constexpr size_t OBJ_SHARED_BULKHDR_LEN = 32;

struct replyString {
  std::string_view CRLF, OK, Err, EmptyBulk, EmptyArray, Zero, One, NegOne, NullBulk, NullMultiBulk,
      EmptyMultiBulk, Pong, Queued, EmptyScan, WrongTypeErr, NoKeyErr, SyntaxErr, SameObjectErr,
      OutOfRangeErr, NoScriptErr, LoadingErr, SlowScriptErr, MasterDownErr, BgsaveErr, RoslaveErr,
      NoAuthErr, OOMErr, ExecAbortErr, NoReplicasErr, BusyKeyErr, Space, Colon, Plus;
  std::array<std::string_view, PROTO_SHARED_SELECT_CMDS> Select;
  std::string_view MessageBulk, PMessageBulk, SubscribeBulk, UnsubscribeBulk, PSubscribeBulk,
      PUnsubscribeBulk, Del, Unlink, Pexpireat, Pexpire, Persist, Rpop, Lpop, Lpush, Rpoplpush, ZpopMin,
      ZpopMax;
  // The index of these four arrays runs from 0 to 31, and std::array's [] does not check it, so
  // compare with OBJ_SHARED_BULKHDR_LEN first.
  std::array<std::string_view, OBJ_SHARED_BULKHDR_LEN> Mbulkhdr, Bulkhdr, Maphdr, Sethdr;
  std::string_view MinString, MaxString;
};

// Built at compile time; read-only.
extern const replyString Shared;

}  // namespace velk::util
