/*
 * Builds the table of ready-made protocol replies and fragments at compile time, so using one
 * needs no formatting or allocation. HeaderTable and SelectTable write numbered texts into their
 * own character arrays, and views() exposes these as string views. The constexpr tables at
 * namespace scope own those bytes for the whole program, and Shared gathers their views together
 * with plain literals.
 */
#include "util/shared.h"

namespace velk::util {

namespace {

// "<prefix><i>\r\n" for i = 0..31.
struct HeaderTable {
  // The longest entry is five bytes, as in "$12\r\n", so six per row suffice. A count above 100
  // would break both the two-digit arithmetic and the row size.
  char text[OBJ_SHARED_BULKHDR_LEN][6] = {};
  // Lengths are kept because they differ: "*7\r\n" has four bytes, "*12\r\n" five.
  size_t len[OBJ_SHARED_BULKHDR_LEN] = {};

  constexpr explicit HeaderTable(char prefix) {
    for (size_t i = 0; i < OBJ_SHARED_BULKHDR_LEN; i++) {
      size_t n = 0;
      text[i][n++] = prefix;
      if (i >= 10) text[i][n++] = static_cast<char>('0' + i / 10);
      text[i][n++] = static_cast<char>('0' + i % 10);
      text[i][n++] = '\r';
      text[i][n++] = '\n';
      len[i] = n;
    }
  }

  // The views point into this object's text, so the table must outlive them; views of a temporary
  // would dangle.
  constexpr std::array<std::string_view, OBJ_SHARED_BULKHDR_LEN> views() const {
    std::array<std::string_view, OBJ_SHARED_BULKHDR_LEN> v{};
    for (size_t i = 0; i < OBJ_SHARED_BULKHDR_LEN; i++) v[i] = std::string_view(text[i], len[i]);
    return v;
  }
};

// "*2\r\n$6\r\nSELECT\r\n$1\r\n<i>\r\n" for i = 0..9.
struct SelectTable {
  static constexpr std::string_view head = "*2\r\n$6\r\nSELECT\r\n$1\r\n";
  // Each row is the 20-byte head plus one digit and CRLF, 23 bytes in all, so no length array is
  // needed. The fixed "$1" and the single digit limit the table to indexes 0..9.
  char text[PROTO_SHARED_SELECT_CMDS][head.size() + 3] = {};

  constexpr SelectTable() {
    for (size_t i = 0; i < PROTO_SHARED_SELECT_CMDS; i++) {
      size_t n = 0;
      for (char c : head) text[i][n++] = c;
      text[i][n++] = static_cast<char>('0' + i);
      text[i][n++] = '\r';
      text[i][n++] = '\n';
    }
  }

  constexpr std::array<std::string_view, PROTO_SHARED_SELECT_CMDS> views() const {
    std::array<std::string_view, PROTO_SHARED_SELECT_CMDS> v{};
    for (size_t i = 0; i < PROTO_SHARED_SELECT_CMDS; i++) v[i] = std::string_view(text[i], head.size() + 3);
    return v;
  }
};

constexpr SelectTable selects{};
// One table per prefix. They need static storage, since a constexpr Shared may only hold pointers
// to objects that have it.
constexpr HeaderTable mbulk('*'), bulk('$'), maps('%'), sets('~');

}  // namespace

// Initializers must keep the order in which replyString declares its members. In the bulk entries
// the number is the payload's byte count, so "$7" goes with "message" and both change together.
// Entries such as Del, Space and MinString are bare text without length or CRLF, and have to be
// framed before they can stand as a protocol element. EmptyBulk is a string of length zero, while
// NullBulk, with length -1, means no value.
constexpr replyString Shared = {
    .CRLF = "\r\n",
    .OK = "+OK\r\n",
    .Err = "-ERR\r\n",
    .EmptyBulk = "$0\r\n\r\n",
    .EmptyArray = "*0\r\n",
    .Zero = ":0\r\n",
    .One = ":1\r\n",
    .NegOne = ":-1\r\n",
    .NullBulk = "$-1\r\n",
    .NullMultiBulk = "*-1\r\n",
    .EmptyMultiBulk = "*0\r\n",
    .Pong = "+PONG\r\n",
    .Queued = "+QUEUED\r\n",
    .EmptyScan = "*2\r\n$1\r\n0\r\n*0\r\n",
    .WrongTypeErr = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n",
    .NoKeyErr = "-ERR no such key\r\n",
    .SyntaxErr = "-ERR syntax error\r\n",
    .SameObjectErr = "-ERR source and destination objects are the same\r\n",
    .OutOfRangeErr = "-ERR index out of range\r\n",
    .NoScriptErr = "-NOSCRIPT No matching script. Please use EVAL.\r\n",
    .LoadingErr = "-LOADING Velk is loading the dataset in memory\r\n",
    .SlowScriptErr = "-BUSY Velk is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n",
    .MasterDownErr = "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n",
    .BgsaveErr =
        "-MISCONF Velk is configured to save RDB snapshots, but it is currently not able to persist on disk. "
        "Commands that may modify the data set are disabled, because this instance is configured to report "
        "errors during writes if RDB snapshotting fails (stop-writes-on-bgsave-error option). Please check the "
        "Velk logs for details about the RDB error.\r\n",
    .RoslaveErr = "-READONLY You can't write against a read only replica.\r\n",
    .NoAuthErr = "-NOAUTH Authentication required.\r\n",
    .OOMErr = "-OOM command not allowed when used memory > 'maxmemory'.\r\n",
    .ExecAbortErr = "-EXECABORT Transaction discarded because of previous errors.\r\n",
    .NoReplicasErr = "-NOREPLICAS Not enough good replicas to write.\r\n",
    .BusyKeyErr = "-BUSYKEY Target key name already exists.\r\n",
    .Space = " ",
    .Colon = ":",
    .Plus = "+",
    .Select = selects.views(),
    .MessageBulk = "$7\r\nmessage\r\n",
    .PMessageBulk = "$8\r\npmessage\r\n",
    .SubscribeBulk = "$9\r\nsubscribe\r\n",
    .UnsubscribeBulk = "$11\r\nunsubscribe\r\n",
    .PSubscribeBulk = "$10\r\npsubscribe\r\n",
    .PUnsubscribeBulk = "$12\r\npunsubscribe\r\n",
    .Del = "DEL",
    .Unlink = "UNLINK",
    .Pexpireat = "PEXPIREAT",
    .Pexpire = "PEXPIRE",
    .Persist = "PERSIST",
    .Rpop = "RPOP",
    .Lpop = "LPOP",
    .Lpush = "LPUSH",
    .Rpoplpush = "RPOPLPUSH",
    .ZpopMin = "ZPOPMIN",
    .ZpopMax = "ZPOPMAX",
    .Mbulkhdr = mbulk.views(),
    .Bulkhdr = bulk.views(),
    .Maphdr = maps.views(),
    .Sethdr = sets.views(),
    .MinString = "minstring",
    .MaxString = "maxstring",
};

}  // namespace velk::util
