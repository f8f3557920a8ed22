/*
 * Turns plaintext into records and back, with SM4-CBC encryption and an SM3 MAC once keys are set
 * and in the clear before that. TlcpSeal picks an IV, TlcpSealWithIV makes room in a string, and
 * TlcpSealInto does the work in a caller's buffer without allocating one. TlcpParseHeader and then
 * TlcpOpen undo it. Each direction has its own state, whose sequence number enters the MAC, so
 * records must be sealed and opened in stream order.
 */
#include "proxy/tlcp_record.h"

#include <cstring>

namespace velk::proxy {

// Covers alerts a client may send as well as those sent here. Any other number gets a fixed text,
// so a byte from the wire can be passed straight in.
const char* TlcpAlertText(uint8_t description) {
  switch (description) {
    case TLCP_CLOSE_NOTIFY: return "close notify";
    case TLCP_UNEXPECTED_MESSAGE: return "unexpected message";
    case TLCP_BAD_RECORD_MAC: return "bad record mac";
    case 21: return "decryption failed";
    case TLCP_RECORD_OVERFLOW: return "record overflow";
    case 30: return "decompression failure";
    case TLCP_HANDSHAKE_FAILURE: return "handshake failure";
    case 42: return "bad certificate";
    case 43: return "unsupported certificate";
    case 44: return "certificate revoked";
    case 45: return "certificate expired";
    case 46: return "certificate unknown";
    case TLCP_ILLEGAL_PARAMETER: return "illegal parameter";
    case 48: return "unknown ca";
    case 49: return "access denied";
    case TLCP_DECODE_ERROR: return "decode error";
    case TLCP_DECRYPT_ERROR: return "decrypt error";
    case TLCP_PROTOCOL_VERSION: return "protocol version";
    case 71: return "insufficient security";
    case TLCP_INTERNAL_ERROR: return "internal error";
    case 90: return "user canceled";
    case 100: return "no renegotiation";
    case 200: return "unsupported site2site";
    case 201: return "no area";
    case 202: return "unsupported areatype";
    case 203: return "bad ibcparam";
    case 204: return "unsupported ibcparam";
    case 205: return "identity need";
    default: return "unknown alert";
  }
}

// Reads 5 bytes, which the caller must have. Zero means the header is acceptable; otherwise the
// result is the alert to send, and the order of the tests decides which one.
uint8_t TlcpParseHeader(const uint8_t* p, TlcpHeader* h) {
  h->type = p[0];
  h->version = static_cast<uint16_t>(p[1] << 8 | p[2]);
  h->length = static_cast<size_t>(p[3]) << 8 | p[4];
  if (h->type < TLCP_CHANGE_CIPHER_SPEC || h->type > TLCP_APPLICATION_DATA) return TLCP_UNEXPECTED_MESSAGE;
  if (h->version != TLCP_VERSION) return TLCP_PROTOCOL_VERSION;
  if (h->length > TLCP_MAX_FRAGMENT) return TLCP_RECORD_OVERFLOW;
  return 0;
}

bool TlcpRecordState::SetKeys(std::string_view macKey, std::string_view encKey, bool forSealing) {
  // If either key is refused the state stays inactive, and an inactive state seals in the clear,
  // so a caller must treat false as fatal.
  active = mac.SetKey(macKey) && cipher.SetKey(encKey, forSealing);
  seq = 0;
  return active;
}

namespace {

constexpr size_t MAC_HEAD_LEN = 8 + TLCP_HEADER_LEN;

void putHeader(char* out, uint8_t type, size_t len) {
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(TLCP_VERSION >> 8);
  out[2] = static_cast<char>(TLCP_VERSION & 0xff);
  out[3] = static_cast<char>(len >> 8);
  out[4] = static_cast<char>(len & 0xff);
}

// seq || type || version || length, the MAC's prefix.
std::string_view macHead(char (&h)[MAC_HEAD_LEN], uint64_t seq, uint8_t type, size_t len) {
  // The sequence number is not sent. Both sides count it, so a dropped, repeated or reordered
  // record fails its MAC.
  for (int i = 0; i < 8; i++) h[i] = static_cast<char>(seq >> (56 - 8 * i));
  putHeader(h + 8, type, len);
  return std::string_view(h, MAC_HEAD_LEN);
}

}  // namespace

size_t TlcpSealedSize(const TlcpRecordState& st, size_t len) {
  return st.active ? TlcpProtectedSize(len) : TLCP_HEADER_LEN + len;
}

// `out` must have room for TlcpSealedSize bytes. The IV is ignored while the state is inactive and
// must be one block long otherwise.
bool TlcpSealInto(TlcpRecordState& st, uint8_t type, std::string_view data, std::string_view iv, char* out) {
  if (data.size() > TLCP_MAX_PLAIN) return false;
  if (!st.active) {
    putHeader(out, type, data.size());
    if (!data.empty()) std::memcpy(out + TLCP_HEADER_LEN, data.data(), data.size());
    return true;
  }
  if (iv.size() != SM4_BLOCK) return false;
  size_t clen = TlcpProtectedSize(data.size()) - TLCP_HEADER_LEN - SM4_BLOCK;
  // The padding bytes before the final length byte. With 2 data bytes and clen 48 this is 48 - 2 -
  // 32 - 1 = 13.
  size_t pad = clen - data.size() - SM3_LEN - 1;
  putHeader(out, type, SM4_BLOCK + clen);
  std::memcpy(out + TLCP_HEADER_LEN, iv.data(), SM4_BLOCK);
  char* body = out + TLCP_HEADER_LEN + SM4_BLOCK;
  if (!data.empty()) std::memcpy(body, data.data(), data.size());
  // Fills everything after the data with the pad value. The MAC then overwrites the first 32 of
  // those bytes, leaving pad + 1 equal bytes at the end.
  std::memset(body + data.size(), static_cast<int>(pad), clen - data.size());
  auto* p = reinterpret_cast<uint8_t*>(body);
  char head[MAC_HEAD_LEN];
  // The MAC is taken over the plaintext and its own length, not the encrypted length in the record
  // header, and has to be in place before the cipher runs over the body.
  if (!st.mac.Compute(macHead(head, st.seq, type, data.size()), data, p + data.size())) return false;
  if (!st.cipher.Run(reinterpret_cast<const uint8_t*>(iv.data()), p, clen, p)) return false;
  // Counted only on success, so a failed seal does not put the two sides out of step.
  st.seq++;
  return true;
}

bool TlcpSealWithIV(TlcpRecordState& st, uint8_t type, std::string_view data, std::string_view iv,
                    std::string* out) {
  if (data.size() > TLCP_MAX_PLAIN) return false;
  size_t at = out->size();
  // Growing the string can move it, so `data` must not point into `out`. A failure cuts the string
  // back to its old length and leaves queued records intact.
  out->resize(at + TlcpSealedSize(st, data.size()));
  if (TlcpSealInto(st, type, data, iv, out->data() + at)) return true;
  out->resize(at);
  return false;
}

bool TlcpSeal(TlcpRecordState& st, uint8_t type, std::string_view data, std::string* out) {
  if (!st.active) return TlcpSealWithIV(st, type, data, {}, out);
  // A fresh IV for each record, sent at its front, keeps equal plaintexts from giving equal
  // ciphertexts.
  return TlcpSealWithIV(st, type, data, RandomBytes(SM4_BLOCK), out);
}

// Returns 0 or the alert to send. After an alert `plain` may hold bytes that failed the check, so
// callers must drop it.
uint8_t TlcpOpen(TlcpRecordState& st, uint8_t type, std::string_view fragment, std::string* plain) {
  if (!st.active) {
    if (fragment.size() > TLCP_MAX_PLAIN) return TLCP_RECORD_OVERFLOW;
    plain->assign(fragment);
    return 0;
  }
  // IV plus the smallest body, MAC and pad length byte rounded up to whole blocks: 16 + 48 = 64.
  constexpr size_t least = SM4_BLOCK + ((SM3_LEN + 1 + SM4_BLOCK - 1) / SM4_BLOCK) * SM4_BLOCK;
  if (fragment.size() < least || fragment.size() % SM4_BLOCK) return TLCP_BAD_RECORD_MAC;
  size_t clen = fragment.size() - SM4_BLOCK;
  plain->assign(fragment.substr(SM4_BLOCK));
  auto* p = reinterpret_cast<uint8_t*>(plain->data());
  if (!st.cipher.Run(reinterpret_cast<const uint8_t*>(fragment.data()), p, clen, p)) return TLCP_BAD_RECORD_MAC;
  // Padding: the last byte p, then p bytes of value p before it. A bad
  // padding still gets its MAC computed so both faults look alike.
  size_t pad = p[clen - 1];
  // Keeps the MAC and padding inside the body. With clen 48, pad 13 gives len 48 - 32 - 13 - 1 =
  // 2, while pad 200 is bad and the MAC is computed as if there were no padding, with len 16.
  bool good = pad + 1 + SM3_LEN <= clen;
  size_t len = good ? clen - SM3_LEN - pad - 1 : clen - SM3_LEN;
  for (size_t i = 0; good && i < pad; i++) good = p[clen - 2 - i] == pad;
  uint8_t mac[SM3_LEN];
  char head[MAC_HEAD_LEN];
  if (!st.mac.Compute(macHead(head, st.seq, type, len), std::string_view(plain->data(), len), mac)) return TLCP_INTERNAL_ERROR;
  bool macOk = SameBytes(std::string_view(reinterpret_cast<char*>(mac), SM3_LEN),
                         std::string_view(plain->data() + len, SM3_LEN));
  if (!good || !macOk) return TLCP_BAD_RECORD_MAC;
  if (len > TLCP_MAX_PLAIN) return TLCP_RECORD_OVERFLOW;
  plain->resize(len);
  // Moves on only for an accepted record, matching the sender's count.
  st.seq++;
  return 0;
}

}  // namespace velk::proxy
