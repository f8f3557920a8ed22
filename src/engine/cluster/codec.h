#pragma once
// The cluster bus message records and their byte encoding: a body is a run
// of self-describing messages, the type definitions first and then one
// value. The encoder always writes the same nine definitions; the decoder
// reads any definitions the body carries and matches fields by name.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::engine {

inline constexpr int CLUSTER_SLOTS = 16384;
inline constexpr size_t CLUSTER_SLOT_BYTES = CLUSTER_SLOTS / 8;

inline constexpr int CLUSTERMSG_TYPE_PING = 0;
inline constexpr int CLUSTERMSG_TYPE_PONG = 1;
inline constexpr int CLUSTERMSG_TYPE_MEET = 2;
inline constexpr int CLUSTERMSG_TYPE_FAIL = 3;
inline constexpr int CLUSTERMSG_TYPE_PUBLISH = 4;
inline constexpr int CLUSTERMSG_TYPE_FAILOVER_AUTH_REQUEST = 5;
inline constexpr int CLUSTERMSG_TYPE_FAILOVER_AUTH_ACK = 6;
inline constexpr int CLUSTERMSG_TYPE_UPDATE = 7;
inline constexpr int CLUSTERMSG_TYPE_MFSTART = 8;
inline constexpr int CLUSTERMSG_TYPE_MODULE = 9;
inline constexpr int CLUSTERMSG_TYPE_COUNT = 10;

inline constexpr uint8_t CLUSTERMSG_FLAG0_PAUSED = 1;
inline constexpr uint8_t CLUSTERMSG_FLAG0_FORCEACK = 2;
inline constexpr uint16_t CLUSTER_PROTO_VER = 1;

// Frame: "RCmb", 32-bit little-endian body length, body.
inline constexpr size_t CLUSTER_FRAME_HEADER_LEN = 8;
inline constexpr char CLUSTER_FRAME_SIG[4] = {'R', 'C', 'm', 'b'};
// The bytes the nine definitions take at the front of every body.
inline constexpr size_t CLUSTER_MSG_DEFS_LEN = 819;

using SlotBitmap = std::array<uint8_t, CLUSTER_SLOT_BYTES>;

struct clusterMsgDataGossip {
  std::string NodeName;
  uint32_t PingSent = 0;
  uint32_t PongReceived = 0;
  std::string Ip;
  uint16_t Port = 0;
  uint16_t Pport = 0;
  uint16_t CPort = 0;
  uint16_t Flags = 0;
  uint32_t Notused1 = 0;
};

struct clusterMsgDataPublish {
  uint32_t ChannelLen = 0;
  uint32_t MessageLen = 0;
  std::string BulkData;
};

struct clusterMsgDataUpdate {
  uint64_t ConfigEpoch = 0;
  std::string NodeName;
  SlotBitmap Slots{};
};

struct clusterMsgDataFail {
  std::string NodeName;
};

struct clusterFailoverRecordMsg {
  int64_t BeginTime = 0;
  int64_t EndTime = 0;
  std::string FaultIp;
  int64_t FaultPort = 0;
  std::string Name;
};

struct clusterMsg {
  uint16_t Ver = 0;
  uint16_t Port = 0;
  uint16_t Pport = 0;
  uint16_t CPort = 0;
  uint16_t Flags = 0;
  uint16_t MsgType = 0;
  uint16_t Count = 0;
  uint64_t CurrentEpoch = 0;
  uint64_t ConfigEpoch = 0;
  uint64_t Offset = 0;
  std::string Sender;
  std::string Slaveof;
  std::string MyIp;
  SlotBitmap MySlots{};
  std::array<uint8_t, 3> Mflags{};
  uint8_t State = 0;
  std::vector<clusterMsgDataGossip> MsgDataGossip;
  std::optional<clusterMsgDataPublish> MsgDataPublish;
  std::optional<clusterMsgDataUpdate> MsgDataUpdate;
  std::optional<clusterMsgDataFail> MsgDataFail;
  std::optional<clusterFailoverRecordMsg> MsgDataFailover;
};

// Appends the encoded body (definitions, then the value) to `out`.
void EncodeClusterMsg(const clusterMsg& m, std::string* out);
// The encoded body.
std::string clusterMsgToBytes(const clusterMsg& m);
// Decodes one body; false with the decoder's error text in `err`.
bool DecodeClusterMsg(std::string_view body, clusterMsg* m, std::string* err);
// As DecodeClusterMsg, logging "Bad message received from Cluster bus. %s"
// on failure.
bool bytesToClusterMsg(std::string_view body, clusterMsg* m, std::string* err);
// The 8 frame-header bytes of a body of `len` bytes.
std::array<char, CLUSTER_FRAME_HEADER_LEN> clusterBuildMessageHeader(uint32_t len);
// The nine definition messages every body starts with.
std::string_view ClusterMsgDefinitions();

// The integer items of the encoding, exposed for tests.
void PutUvarint(std::string* out, uint64_t v);
void PutSvarint(std::string* out, int64_t v);

}  // namespace velk::engine
