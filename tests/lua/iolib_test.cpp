/*
 * File handles, the default input and output, child processes and temporary files are exercised
 * from Lua chunks that work on real files in a scratch directory. A test usually prepares a file
 * with write, runs a chunk with run, and compares the printed text; read then checks what reached
 * the disk. The chunks of one test share a Lua state, so default files chosen by io.input or
 * io.output carry over to the next chunk, and files left on disk do too.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "lib_runner.h"

namespace velk::lua::testing {
namespace {

// Every test gets a new fixture object, and with it a new Lua state and a new directory. SetUp
// must succeed before path gives usable names, because dir is empty until then.
struct IoLib : ::testing::Test {
  LibRunner r;
  std::string dir;
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char d[] = "/tmp/velk_iolib_XXXXXX";
    ASSERT_NE(mkdtemp(d), nullptr);
    dir = d;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The temporary stream is flushed and closed at the end of the statement, so a chunk run
  // afterwards sees the whole content.
  void write(const std::string& name, const std::string& data) { std::ofstream(path(name)) << data; }
  // Reads the file unchanged, line ends included. A file that cannot be opened gives an empty
  // string, the same as an empty file.
  std::string read(const std::string& name) {
    std::ifstream f(path(name));
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Runs code with F bound to the path of `name`.
  std::string run(const std::string& name, const std::string& code) {
    // The path is placed between single quotes, so the name must not contain a quote or a
    // backslash. The prefix adds no newline, which keeps error positions at user_script:1.
    return r.Run("local F = '" + path(name) + "' " + code);
  }
};

TEST_F(IoLib, TypesAndModes) {
  write("t", "x");
  EXPECT_EQ(run("t", "local f = io.open(F) local ts = getmetatable(f).__tostring "
                     "print(io.type(io.stdout), io.type(f), io.type('x'), ts(f)) f:close() print(io.type(f), ts(f))"),
            "file\tfile\tnil\tfile\nclosed file\tfile (closed)\n");
  EXPECT_EQ(run("t", "local f = io.open(F, 'r') print(f:write('a'))"),
            "nil\tfile " + path("t") + " is opened for only reading.\t1\n");
  EXPECT_EQ(run("t", "local f = io.open(F, 'a') print(f:read())"),
            "nil\tfile " + path("t") + " is opened for only writing.\t1\n");
  EXPECT_EQ(run("t", "local f = io.open(F, 'w') print(f:write('z')) f:close()"), "true\n");
  EXPECT_EQ(read("t"), "z");
  EXPECT_EQ(run("none", "print(io.open(F))"), "nil\topen " + path("none") + ": no such file or directory\t1\n");
  EXPECT_EQ(run("t", "io.open(F, 'q')"),
            "error: user_script:1: bad argument #2 to open (invalid option: q (must be one of "
            "r,rb,w,wb,a,ab,r+,rb+,w+,wb+,a+,ab+))");
  // The file holds "z" from the earlier write. Append mode puts "y" behind it, and the seek back
  // to 0 lets the read return both.
  EXPECT_EQ(run("t", "local f = io.open(F, 'a+') f:write('y') f:seek('set', 0) print(f:read('*a')) f:close()"),
            "zy\n");
  EXPECT_EQ(run("t", "local f = io.open(F) f:close() f:read()"),
            "error: user_script:1: bad argument #1 to read (file is closed)");
  EXPECT_EQ(run("t", "local f = io.open(F) f:close() f:close()"),
            "error: user_script:1: close " + path("t") + ": file already closed");
  EXPECT_EQ(run("t", "local f = io.open(F) f.read({})"),
            "error: user_script:1: bad argument #1 to read (userdata expected, got table)");
  EXPECT_EQ(run("t", "local f = io.open(F) local _, s = string.gmatch('a', 'a') f.read(s)"),
            "error: user_script:1: bad argument #1 to read (file expected)");
}

TEST_F(IoLib, ReadFormats) {
  write("t", "one\ntwo\r\nthree");
  // At the end of the file '*a' still succeeds with an empty string, while '*l' gives nil.
  EXPECT_EQ(run("t", "local f = io.open(F) print(f:read()) print(f:read('*a')) print(f:read('*a'), f:read('*l'))"),
            "one\ntwo\r\nthree\n\tnil\n");
  // Five lines are requested but four values come back: reading stops at the first nil. The "\r\n"
  // after "two" is removed as a whole.
  EXPECT_EQ(run("t", "local f = io.open(F) print(f:read('*l', '*l', '*l', '*l', '*l'))"), "one\ttwo\tthree\tnil\n");
  // A read of 0 bytes tests for the end: it gives an empty string while data remains and nil
  // afterwards. The 5 bytes are "one\nt", which leaves "wo\r\nthree" for '*a'.
  EXPECT_EQ(run("t", "local f = io.open(F) print(f:read(0), f:read(5), f:read('*a'), f:read(0), f:read(3))"),
            "\tone\nt\two\r\nthree\tnil\tnil\n");
  EXPECT_EQ(run("t", "local f = io.open(F) print(f:read(-1, 2))"), "nil\n");
  EXPECT_EQ(run("t", "io.open(F):read('*x')"), "error: user_script:1: bad argument #2 to read (invalid options:x)");
  EXPECT_EQ(run("t", "io.open(F):read(1, 'l')"), "error: user_script:1: bad argument #2 to read (invalid options:l)");
  write("n", "  12.5 -3\n7");
  // Spaces before a number are skipped, but a newline is not: the third '*n' stands right before
  // "\n7" and raises an error, which pcall turns into false and the message.
  EXPECT_EQ(run("n", "local f = io.open(F) print(f:read('*n', '*n')) print(pcall(f.read, f, '*n'))"),
            "12.5\t-3\nfalse\tuser_script:1: unexpected newline\n");
  EXPECT_EQ(run("n", "local f = io.open(F) f:read('*l') print(f:read('*n', '*n'))"), "7\tnil\n");
  // The table among the formats yields no value and does not end the read, so "on" is followed
  // directly by the rest of the line, "e".
  EXPECT_EQ(run("t", "local f = io.open(F) print(f:read(2, {}, '*l'))"), "on\te\n");
}

TEST_F(IoLib, LongLinesAndIterators) {
  std::string longLine(10000, 'q');
  write("t", longLine + "\nshort\n");
  EXPECT_EQ(run("t", "local f = io.open(F) print(#f:read('*l'), f:read('*l'), f:read('*l'))"), "10000\tshort\tnil\n");
  EXPECT_EQ(run("t", "for l in io.lines(F) do print(#l) end"), "10000\n5\n");
  EXPECT_EQ(run("t", "local f = io.open(F) for l in f:lines() do print(#l) end print(io.type(f))"),
            "10000\n5\nfile\n");
  EXPECT_EQ(run("none", "print(select('#', io.lines(F)))"), "0\n");
  // Iterating over the default input leaves it open at its end, so the later io.read gives nil and
  // not a closed-file error.
  EXPECT_EQ(run("t", "io.input(F) for l in io.lines() do print(#l) end print(io.read())"), "10000\n5\nnil\n");
  EXPECT_EQ(run("t", "local f = io.open(F, 'w') print(f:lines())"), "\n");
}

TEST_F(IoLib, SeekAfterReadAhead) {
  write("t", "abcdef\nghi\n");
  // seek reports the position the script has consumed, not how far the buffer has read. The file
  // has 11 bytes; going back 4 from the end gives 7, the start of "ghi".
  EXPECT_EQ(run("t", "local f = io.open(F) f:read(2) print(f:seek()) print(f:seek('set', 0), f:read('*l')) "
                     "print(f:seek('end'), f:seek('cur', -4), f:read('*a'))"),
            "2\n0\tabcdef\n11\t7\tghi\n\n");
  // A write goes where the read-ahead left the file; the position then
  // moves back over the bytes read ahead and not consumed.
  EXPECT_EQ(run("t", "local f = io.open(F, 'r+') f:read(3) f:write('X') print(f:seek(), f:read('*a')) f:close()"),
            "4\tef\nghi\nX\n");
  // The 11 bytes were all read ahead, so X lands at offset 11 and the file position becomes 12.
  // Taking back the 8 bytes not yet consumed gives the 4 printed above.
  EXPECT_EQ(read("t"), "abcdef\nghi\nX");
  EXPECT_EQ(run("t", "io.open(F):seek('bad')"),
            "error: user_script:1: bad argument #2 to seek (invalid option: bad (must be one of set,cur,end))");
}

TEST_F(IoLib, Buffering) {
  // The second handle g sees only what has left f's buffer: "ab" after the flush, "cd" when
  // setvbuf switches modes, and "e" at once because buffering is off by then.
  EXPECT_EQ(run("t", "local f = io.open(F, 'w') print(f:setvbuf('line')) f:write('ab') "
                     "local g = io.open(F) print(g:read('*a')) f:flush() print(g:read('*a')) "
                     "f:write('cd') f:setvbuf('no') print(g:read('*a')) f:write('e') print(g:read('*a')) f:close()"),
            "true\n\nab\ncd\ne\n");
  // With a buffer of 2 bytes, "abc" does not fit and reaches the file, while "d" waits in the
  // buffer until close.
  EXPECT_EQ(run("t", "local f = io.open(F, 'w') f:setvbuf('full', 2) f:write('abc') f:write('d') "
                     "local g = io.open(F) print(g:read('*a')) f:close() print(g:read('*a'))"),
            "abc\nd\n");
  EXPECT_EQ(run("t", "print(io.open(F):setvbuf('no'))"),
            "nil\tfile " + path("t") + " is opened for only reading.\t1\n");
}

TEST_F(IoLib, Processes) {
  // Two levels of escaping are removed, by C++ and by Lua, so the shell's printf receives \n and
  // makes the line break itself.
  EXPECT_EQ(r.Run("local p = io.popen('printf \"hi\\\\nthere\"') print(p:read('*l'), getmetatable(p).__tostring(p)) print(p:close())"),
            "hi\tprocess\n0\n");
  EXPECT_EQ(r.Run("local p = io.popen('exit 2') print(p:close(), p:close())"), "2\t0\n");
  EXPECT_EQ(r.Run("local p = io.popen('kill -9 $$') print(p:close())"), "-1\n");
  // close returns the exit status, so cat has finished by then and the file can be read back in
  // full.
  EXPECT_EQ(run("out", "local p = io.popen('cat > ' .. F, 'w') p:write('data', 1) print(p:close())"), "0\n");
  EXPECT_EQ(read("out"), "data1");
  EXPECT_EQ(r.Run("local p = io.popen('true') print(p:seek())"), "nil\tcan not seek a process.\n");
  EXPECT_EQ(r.Run("local p = io.popen('cat', 'w') print(p:setvbuf('full') == nil) p:close()"), "true\n");
  EXPECT_EQ(r.Run("local p = io.popen('true') print(p:write('x'))"),
            "nil\tprocess /bin/sh is opened for only reading.\t1\n");
}

TEST_F(IoLib, DefaultsAndTmpfile) {
  EXPECT_EQ(run("o", "print(io.output() == io.stdout) local f = io.output(F) io.write('a', 2) io.close() "
                     "print(io.type(f)) io.output(io.stdout)"),
            "true\nclosed file\n");
  EXPECT_EQ(read("o"), "a2");
  EXPECT_EQ(run("o", "io.input(F) print(io.read('*a')) io.input(io.stdin)"), "a2\n");
  EXPECT_EQ(run("none", "io.input(F)"), "error: user_script:1: open " + path("none") + ": no such file or directory");
  EXPECT_EQ(r.Run("io.input(5)"),
            "error: user_script:1: bad argument #1 to input (string or file expedted, but got number)");
  // Closing a standard handle marks it closed and leaves descriptor 1 open.
  EXPECT_EQ(r.Run("local o = io.stdout print(io.close(o), io.type(o))"), "true\tclosed file\n");
  // A write of zero bytes outputs nothing, but it would return -1 if descriptor 1 had been closed.
  EXPECT_EQ(::write(1, "", 0), 0);
  setenv("TMPDIR", dir.c_str(), 1);
  std::string name;
  {
    // Building t redirects printBuffer to its own output, and destroying it leaves the pointer
    // null, so r must not run a chunk that prints after this block. The inner scope ends the
    // state, after which the temporary file must be gone.
    LibRunner t;
    EXPECT_EQ(t.Run("local f = io.tmpfile() f:write('tmp') f:seek('set') print(f:read('*a'))"), "tmp\n");
    ASSERT_EQ(t.L->G->tempFiles.size(), 1u);
    name = t.L->G->tempFiles[0].name;
    EXPECT_EQ(name.rfind(dir + "/", 0), 0u);
  }
  unsetenv("TMPDIR");
  EXPECT_NE(access(name.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace velk::lua::testing
