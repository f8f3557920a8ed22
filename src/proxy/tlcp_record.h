#pragma once
// GM/T TLS records: a 5-byte header (type, version 01 01, length) and, once
// keys are on, the ECC_SM4_CBC_SM3 protection: an explicit IV, then SM4-CBC
// over data || HMAC-SM3(seq || type || version || length || data) || padding.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/gm_crypto.h"

namespace velk::proxy {

inline constexpr uint8_t TLCP_CHANGE_CIPHER_SPEC = 20;
inline constexpr uint8_t TLCP_ALERT = 21;
inline constexpr uint8_t TLCP_HANDSHAKE = 22;
inline constexpr uint8_t TLCP_APPLICATION_DATA = 23;

inline constexpr uint16_t TLCP_VERSION = 0x0101;
inline constexpr size_t TLCP_HEADER_LEN = 5;
inline constexpr size_t TLCP_MAX_PLAIN = 16384;
inline constexpr size_t TLCP_MAX_FRAGMENT = TLCP_MAX_PLAIN + 2048;

// Alert levels and the descriptions this layer sends.
inline constexpr uint8_t TLCP_WARNING = 1;
inline constexpr uint8_t TLCP_FATAL = 2;
inline constexpr uint8_t TLCP_CLOSE_NOTIFY = 0;
inline constexpr uint8_t TLCP_UNEXPECTED_MESSAGE = 10;
inline constexpr uint8_t TLCP_BAD_RECORD_MAC = 20;
inline constexpr uint8_t TLCP_RECORD_OVERFLOW = 22;
inline constexpr uint8_t TLCP_HANDSHAKE_FAILURE = 40;
inline constexpr uint8_t TLCP_ILLEGAL_PARAMETER = 47;
inline constexpr uint8_t TLCP_DECODE_ERROR = 50;
inline constexpr uint8_t TLCP_DECRYPT_ERROR = 51;
inline constexpr uint8_t TLCP_PROTOCOL_VERSION = 70;
inline constexpr uint8_t TLCP_INTERNAL_ERROR = 80;

// Text of an alert description, for log lines.
const char* TlcpAlertText(uint8_t description);

struct TlcpHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  size_t length = 0;
};

// Reads the header at `p` (5 bytes); 0, or the alert to send for a bad one.
uint8_t TlcpParseHeader(const uint8_t* p, TlcpHeader* h);

// One direction's protection: off until keys are set.
struct TlcpRecordState {
  bool active = false;
  uint64_t seq = 0;
  Sm3Mac mac;
  Sm4Cbc cipher;

  bool SetKeys(std::string_view macKey, std::string_view encKey, bool forSealing);
};

// Bytes of one record carrying `len` bytes, with the protection on.
constexpr size_t TlcpProtectedSize(size_t len) {
  return TLCP_HEADER_LEN + SM4_BLOCK + ((len + SM3_LEN) / SM4_BLOCK + 1) * SM4_BLOCK;
}
// Bytes of one record carrying `len` bytes under `st`.
size_t TlcpSealedSize(const TlcpRecordState& st, size_t len);
// Writes one record of `type` carrying `data` (at most TLCP_MAX_PLAIN bytes)
// to `out`, which has room for TlcpSealedSize bytes; `iv` is used when the
// state is on. Allocates nothing.
bool TlcpSealInto(TlcpRecordState& st, uint8_t type, std::string_view data, std::string_view iv, char* out);
// Appends one record of `type` carrying `data` (at most TLCP_MAX_PLAIN
// bytes), protected with a fresh random IV when the state is on.
bool TlcpSeal(TlcpRecordState& st, uint8_t type, std::string_view data, std::string* out);
// The same with a given IV (known answers).
bool TlcpSealWithIV(TlcpRecordState& st, uint8_t type, std::string_view data, std::string_view iv,
                    std::string* out);
// Checks and removes the protection of one record's fragment; 0 with the
// data in `plain`, or the alert to send.
uint8_t TlcpOpen(TlcpRecordState& st, uint8_t type, std::string_view fragment, std::string* plain);

}  // namespace velk::proxy
