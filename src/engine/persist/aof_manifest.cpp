// The append-only manifest: its records, text format, strict reader,
// atomic writer, file naming and the operations that add or retire files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_set>
#include <vector>

#include "conf/conf.h"
#include "engine/core/engine.h"
#include "engine/persist/aof.h"
#include "engine/persist/bio.h"
#include "engine/persist/aofstate.h"
#include "log/log.h"
#include "util/check.h"
#include "util/fd.h"
#include "util/strconv.h"
#include "util/text.h"
#include "util/util.h"

namespace velk::engine {

namespace {

// With aof_filename "appendonly.aof", seq 2, ".incr" and ".aof" this gives
// "appendonly.aof.2.incr.aof". Only the short suffix passes through the fixed buffer, so a long
// file name is not cut.
std::string fileName(const Engine& e, int64_t seq, const char* kind, const char* ext) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), ".%lld%s%s", static_cast<long long>(seq), kind, ext);
  return e.aof->aof_filename + buf;
}

bool useRdbPreamble() {
  auto c = CurrentConf();
  // Without a configuration the answer is false, and new base files get the ".aof" ending.
  return c && c->AofUseRdbPreamble;
}

// At most 20 bytes, and no value below -INT64_MAX.
bool parseSeq(std::string_view s, int64_t* out) {
  int64_t v;
  // Twenty bytes are enough for "-9223372036854775807". Zero and negative numbers pass here:
  // parseRecord refuses the zero, addRecord the negative ones.
  if (s.size() > 20 || !util::ParseInt64(s, &v) || v == INT64_MIN) return false;
  *out = v;
  return true;
}

// One record line; an empty reason on success.
bool parseRecord(std::string_view line, aofInfo* ai, std::string* reason) {
  line = util::Trim(line, " \t\r\n");
  const char* bad = "Invalid AOF manifest file format";
  // The comma expression stores the reason and then returns false; the same form is used for the
  // other refusals.
  if (line.empty()) return *reason = bad, false;
  std::vector<std::string_view> w = util::SplitViews(line, ' ');
  // Words come in pairs of key and value, in no fixed order, and at least three pairs are needed:
  // "file a.1.base.rdb seq 1 type b" has six words. Pairs with an unknown key are passed over.
  if (w.size() < 6 || w.size() % 2 != 0) return *reason = bad, false;
  bool typeSet = false;
  for (size_t i = 0; i < w.size(); i += 2) {
    for (size_t j = 0; j < i; j += 2)
      if (w[j] == w[i]) return *reason = bad, false;  // a key given twice
    if (w[i] == "file") {
      // "." and ".." name directories, not files of the set.
      if (!util::PathIsBaseName(w[i + 1]) || w[i + 1] == "." || w[i + 1] == "..")
        return *reason = "File can't be a path, just a filename", false;
      ai->file_name.assign(w[i + 1]);
    } else if (w[i] == "seq") {
      if (!parseSeq(w[i + 1], &ai->file_seq)) return *reason = "invalide file seq", false;
    } else if (w[i] == "type") {
      typeSet = !w[i + 1].empty();
      // Only the first character counts, so "type incr" reads like "type i". Whether the letter is
      // a known type is decided in addRecord.
      if (typeSet) ai->file_type = w[i + 1][0];
    }
  }
  if (ai->file_name.empty() || ai->file_seq == 0 || !typeSet) return *reason = bad, false;
  return true;
}

// A number no rewrite could follow, or a negative one, would be written
// back into a manifest the next start refuses.
bool seqInRange(const aofInfo& ai, std::string* reason) {
  // The accepted range is 1 to AOF_SEQ_LIMIT - 1.
  if (ai.file_seq > 0 && ai.file_seq < AOF_SEQ_LIMIT) return true;
  *reason = "Found a sequence number out of range";
  return false;
}

bool addRecord(aofManifest* am, aofInfo&& ai, std::string* reason) {
  // In each case the checks come before the first change, so a refused record leaves the manifest
  // as it was. The counters are set before the move, while ai still owns its contents.
  switch (ai.file_type) {
    case AOF_FILE_TYPE_BASE:
      if (am->base_aof_info) return *reason = "Found duplicate base file information", false;
      if (!seqInRange(ai, reason)) return false;
      am->curr_base_file_seq = ai.file_seq;
      am->base_aof_info = std::make_unique<aofInfo>(std::move(ai));
      return true;
    case AOF_FILE_TYPE_HIST:
      if (!seqInRange(ai, reason)) return false;
      // History records keep the order of the file and leave both sequence counters alone.
      am->history_aof_list.push_back(std::move(ai));
      return true;
    case AOF_FILE_TYPE_INCR: {
      int64_t floor = am->incr_aof_list.empty() ? 0 : am->incr_aof_list.back().file_seq;
      // Numbers must rise but may skip: after 3, another 3 is refused and 5 is accepted. The floor
      // of 0 refuses a negative first record as well. The counter thus ends at the highest number
      // listed.
      if (ai.file_seq <= floor) return *reason = "Found a non-monotonic sequence number", false;
      if (!seqInRange(ai, reason)) return false;
      am->curr_incr_file_seq = ai.file_seq;
      am->incr_aof_list.push_back(std::move(ai));
      return true;
    }
    default:
      return *reason = "Unknown AOF file type", false;
  }
}

// Every file of the set is listed once: a file named twice would be
// replayed twice, or loaded and then deleted as history.
bool filesListedOnce(const aofManifest& am, std::string* reason) {
  // The set holds views into the names stored in am, so am must not change while it is in use.
  std::unordered_set<std::string_view> seen;
  auto once = [&](const aofInfo& ai) { return seen.insert(ai.file_name).second; };
  bool ok = !am.base_aof_info || once(*am.base_aof_info);
  // Once a duplicate is found, ok stays false and the remaining names are not looked at.
  for (const aofInfo& ai : am.incr_aof_list) ok = ok && once(ai);
  for (const aofInfo& ai : am.history_aof_list) ok = ok && once(ai);
  if (!ok) *reason = "Found duplicate AOF file information";
  return ok;
}

[[noreturn]] void manifestFatal(const std::string& reason) {
  log::Warn("\n*** FATAL AOF MANIFEST FILE ERROR ***\n");
  log::Warnf("%s\n", reason.c_str());
  ExitProcess(1);
  __builtin_unreachable();
}

}  // namespace

// Joined without a separator, so aof_dirname has to end in a slash.
std::string aofPath(const Engine& e, const std::string& name) { return e.aof->aof_dirname + name; }

std::string tempIncrAofName(const Engine& e) { return "temp-" + e.aof->aof_filename + ".incr"; }

bool aofMakeDir(const Engine& e, util::Error* err) {
  // errno is looked at only when mkdir failed. EEXIST is also what a plain file of that name
  // gives, hence the directory check, with ENOTDIR set as the error to report.
  if (::mkdir(e.aof->aof_dirname.c_str(), 0755) == 0 || errno == EEXIST) {
    if (util::IsDir(e.aof->aof_dirname)) return true;
    errno = ENOTDIR;
  }
  *err = util::ErrnoError(errno);
  return false;
}

bool aofFileExist(Engine& e, const std::string& name) { return util::PathExists(aofPath(e, name)); }

std::unique_ptr<aofManifest> aofManifestDup(const aofManifest& am) {
  auto copy = std::make_unique<aofManifest>();
  // The base record is copied into an object of its own, since
  // getNewBaseFileNameAndMarkPreAsHistory changes the type of the record in place. Sharing it
  // would let an edit of the copy reach the original.
  if (am.base_aof_info) copy->base_aof_info = std::make_unique<aofInfo>(*am.base_aof_info);
  copy->incr_aof_list = am.incr_aof_list;
  copy->history_aof_list = am.history_aof_list;
  copy->curr_base_file_seq = am.curr_base_file_seq;
  copy->curr_incr_file_seq = am.curr_incr_file_seq;
  copy->dirty = am.dirty;
  return copy;
}

void aofInstallManifest(Engine& e, std::unique_ptr<aofManifest> am) {
  // The engine owns the manifest through a raw pointer. Pointers to the old manifest or its
  // records are invalid after this call.
  delete e.aof->aof_manifest;
  e.aof->aof_manifest = am.release();
}

bool aofParseManifest(std::string_view text, aofManifest* am, std::string* reason) {
  size_t lines = 0, pos = 0;
  for (;;) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A last line without its line feed may have lost part of itself.
      if (pos < text.size()) return *reason = "Invalid AOF manifest file format", false;
      break;
    }
    std::string_view rest = text.substr(pos, nl + 1 - pos);
    // A long line is read as pieces of at most AOF_ANNOTATION_LINE_MAX_LEN bytes.
    std::string_view line = rest.substr(0, std::min(rest.size(), AOF_ANNOTATION_LINE_MAX_LEN));
    pos += line.size();
    // Comment lines count too, so a manifest holding nothing but comments is accepted as a set
    // without files, while one of zero bytes is refused below.
    lines++;
    if (!line.empty() && line[0] == '#') continue;
    aofInfo ai;
    if (!parseRecord(line, &ai, reason) || !addRecord(am, std::move(ai), reason)) return false;
  }
  if (lines == 0) {
    *reason = "Found an empty AOF manifest";
    return false;
  }
  // Checked once all records are in, because the same name may appear under two different types.
  return filesListedOnce(*am, reason);
}

std::string getAofManifestAsString(const aofManifest& am) {
  std::string out;
  char buf[64];
  auto add = [&](const aofInfo& ai) {
    // Together with the text below this gives lines such as "file appendonly.aof.1.base.rdb seq 1
    // type b", the form parseRecord reads.
    std::snprintf(buf, sizeof(buf), " %lld %s %c\n", static_cast<long long>(ai.file_seq), "type", ai.file_type);
    out += "file " + ai.file_name + " seq" + buf;
  };
  if (am.base_aof_info) add(*am.base_aof_info);
  for (const aofInfo& ai : am.history_aof_list) add(ai);
  // The incremental records must be written in list order, since addRecord refuses numbers that do
  // not rise.
  for (const aofInfo& ai : am.incr_aof_list) add(ai);
  return out;
}

int writeAofManifestFile(Engine& e, const std::string& text) {
  std::string name = e.aof->aof_filename + ".manifest";
  // The temporary file lies in the same directory as the manifest, so a rename from one to the
  // other stays within one file system.
  std::string tmp = aofPath(e, "temp-" + name), dst = aofPath(e, name);
  if (util::Error err = util::WriteFileAtomic(dst, text, 0644, tmp); !err.ok()) {
    log::Warnf("Can't write the AOF manifest file %s: %s", name.c_str(), err.Text().c_str());
    return -1;
  }
  return 0;
}

int persistAofManifest(Engine& e, aofManifest& am) {
  if (!am.dirty) return 0;
  if (writeAofManifestFile(e, getAofManifestAsString(am)) != 0) return -1;
  // Cleared only after the write succeeded, so after a failure the next call tries again.
  am.dirty = false;
  return 0;
}

std::string getNewBaseFileNameAndMarkPreAsHistory(Engine& e, aofManifest& am) {
  if (am.base_aof_info) {
    VELK_CHECK(am.base_aof_info->file_type == AOF_FILE_TYPE_BASE, "only a record of type b is filed as the base");
    // The type is changed before the record is copied to the history, where AofDelHistoryFiles
    // checks it. The copy must be made before base_aof_info is replaced below.
    am.base_aof_info->file_type = AOF_FILE_TYPE_HIST;
    am.history_aof_list.push_front(*am.base_aof_info);
  }
  am.curr_base_file_seq++;
  std::string name = fileName(e, am.curr_base_file_seq, ".base", useRdbPreamble() ? ".rdb" : ".aof");
  am.base_aof_info = std::make_unique<aofInfo>(aofInfo{name, am.curr_base_file_seq, AOF_FILE_TYPE_BASE});
  // Only the manifest in memory has changed so far. The new name reaches the disk when
  // persistAofManifest runs, which does nothing unless this flag is set.
  am.dirty = true;
  return name;
}

std::string getNewIncrAofName(Engine& e, aofManifest& am) {
  am.curr_incr_file_seq++;
  std::string name = fileName(e, am.curr_incr_file_seq, ".incr", ".aof");
  am.incr_aof_list.push_back(aofInfo{name, am.curr_incr_file_seq, AOF_FILE_TYPE_INCR});
  am.dirty = true;
  return name;
}

std::string getLastIncrAofName(Engine& e, aofManifest& am) {
  // With no incremental file yet, one is added, so this call can leave the manifest dirty.
  if (am.incr_aof_list.empty()) return getNewIncrAofName(e, am);
  return am.incr_aof_list.back().file_name;
}

void markRewrittenIncrAofAsHistory(Engine& e, aofManifest& am) {
  if (am.incr_aof_list.empty()) return;
  auto it = am.incr_aof_list.end();
  // With files 1, 2 and 3 and the log open, the iterator starts at 3, which stays in the list. The
  // loop moves 2 and then 1 to the front of the history, which then begins 1, 2. With the log
  // closed, 3 is moved as well.
  if (e.aof_fd != -1) --it;  // the tail is the file being appended to
  while (it != am.incr_aof_list.begin()) {
    --it;
    VELK_CHECK(it->file_type == AOF_FILE_TYPE_INCR, "only records of type i are filed as incremental");
    aofInfo h = *it;
    h.file_type = AOF_FILE_TYPE_HIST;
    am.history_aof_list.push_front(std::move(h));
    // erase returns the element after the removed one, so the decrement at the top of the loop
    // reaches the next older record.
    it = am.incr_aof_list.erase(it);
  }
  am.dirty = true;
}

void aofUpgradePrepare(Engine& e, aofManifest& am) {
  const std::string& f = e.aof->aof_filename;
  // A file of that name in the directory (left by hand, or by a set whose
  // manifest was lost) would be replaced by the move: refuse to start.
  if (aofFileExist(e, f)) {
    log::Warnf("Can't migrate the old AOF file %s: the AOF dir %s already holds a file of that name", f.c_str(),
               e.aof->aof_dirname.c_str());
    ExitProcess(1);
  }
  util::Error err;
  if (!aofMakeDir(e, &err)) {
    log::Warnf("Can't open or create append-only dir %s: %s", e.aof->aof_dirname.c_str(), err.Text().c_str());
    ExitProcess(1);
  }
  // The old file keeps its name and becomes base number 1, so the next rewrite names its base with
  // number 2.
  am.base_aof_info = std::make_unique<aofInfo>(aofInfo{f, 1, AOF_FILE_TYPE_BASE});
  am.curr_base_file_seq = 1;
  am.dirty = true;
  // The manifest is written before the file is moved. If the process stops in between, the next
  // start finds a base that is not in the directory and repeats the upgrade. In the opposite order
  // the file would sit in the directory with no manifest naming it.
  if (persistAofManifest(e, am) != 0) ExitProcess(1);
  std::string from = CurrentConf()->Dir + "/" + f;
  if (util::Error mv = util::Rename(from, aofPath(e, f)); !mv.ok()) {
    log::Warnf("Error trying to move the old AOF file %s into dir %s: %s", f.c_str(), e.aof->aof_dirname.c_str(),
               mv.Text().c_str());
    ExitProcess(1);
  }
  log::Infof("Successfully migrated an old-style AOF file (%s) into the AOF directory (%s).", f.c_str(),
             e.aof->aof_dirname.c_str());
}

int aofReadManifest(Engine& e, std::unique_ptr<aofManifest>* out, std::string* reason) {
  *out = std::make_unique<aofManifest>();
  // A missing directory or manifest is no error: *out already holds an empty manifest that the
  // caller can install.
  if (!util::IsDir(e.aof->aof_dirname)) {
    log::Debugf("The AOF directory %s doesn't exist", e.aof->aof_dirname.c_str());
    return AOF_NOT_EXIST;
  }
  std::string name = e.aof->aof_filename + ".manifest", path = aofPath(e, name);
  if (!util::PathExists(path)) {
    log::Debugf("The AOF manifest file %s doesn't exist", name.c_str());
    return AOF_NOT_EXIST;
  }
  util::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *reason = "Fatal error: can't open the AOF manifest file " + name + " for reading: " + util::ErrnoText(errno);
    return AOF_OPEN_ERR;
  }
  std::string text;
  char buf[4096];
  bool tooBig = false;
  int readErr = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // errno is saved at once, because the close that follows the loop may change it.
    if (n < 0) readErr = errno;  // a manifest read in part is never used
    if (n <= 0) break;
    text.append(buf, size_t(n));
    // Reading stops once the text exceeds 64 MiB (67108864 bytes), and the manifest is then
    // refused as badly formed.
    if ((tooBig = text.size() > (64u << 20))) break;  // a manifest is a few lines
  }
  fd.reset();
  *reason = "Invalid AOF manifest file format";
  if (readErr) *reason = "Can't read the AOF manifest file " + name + ": " + util::ErrnoText(readErr);
  // Callers must go by the status: *reason was filled in beforehand and still holds that text when
  // AOF_OK is returned.
  if (tooBig || readErr || !aofParseManifest(text, out->get(), reason)) return AOF_FAILED;
  return AOF_OK;
}

void AofLoadManifestFromDisk(Engine& e) {
  std::unique_ptr<aofManifest> am;
  std::string reason;
  int status = aofReadManifest(e, &am, &reason);
  if (status == AOF_OPEN_ERR) {
    log::Warn(reason);
    ExitProcess(1);
  }
  if (status == AOF_FAILED) manifestFatal(reason);
  // Also reached with AOF_NOT_EXIST, so after this call the engine has a manifest, if only an
  // empty one.
  aofInstallManifest(e, std::move(am));
  if (util::IsDir(e.aof->aof_dirname)) aofRemoveTempBases(e);
}

int AofDelHistoryFiles(Engine& e) {
  aofManifest* am = e.aof->aof_manifest;
  // Without the lock on the set nothing is deleted and 0 is returned; the records stay for a later
  // call.
  if (!am || am->history_aof_list.empty() || !aofHoldsSet(e)) return 0;
  for (const aofInfo& ai : am->history_aof_list) {
    VELK_CHECK(ai.file_type == AOF_FILE_TYPE_HIST, "only records of type h are filed as history");
    log::Infof("Removing the history file %s in the background", ai.file_name.c_str());
    aofUnlinkInBackground(aofPath(e, ai.file_name));
  }
  am->history_aof_list.clear();
  am->dirty = true;
  // Written after the files are unlinked. If the process stops before this, the manifest still
  // lists history files that are gone, which does no harm: the loader opens only base and
  // incremental files, and a repeated unlink just fails.
  return persistAofManifest(e, *am);
}

void aofDelTempIncrAofFile(Engine& e) {
  std::string name = tempIncrAofName(e);
  log::Infof("Removing the temp incr aof file %s in the background", name.c_str());
  aofUnlinkInBackground(aofPath(e, name));
}

void aofUnlinkInBackground(const std::string& path) {
  // The open descriptor keeps the file's data alive past the unlink, so releasing a large file is
  // left to the close in the background. O_NONBLOCK keeps the open from waiting if the path is a
  // FIFO. If the open fails, the name is still removed below.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ::unlink(path.c_str());
  // The descriptor now belongs to the job and must not be closed here.
  if (fd >= 0) BioCreateFileJob(BIO_CLOSE_FILE, fd);
}

}  // namespace velk::engine
