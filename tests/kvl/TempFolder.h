// A fresh temporary folder per test, removed with everything in it afterwards.
#pragma once
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kvl/CDirectory.h"

class TempFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array;
        // after success it holds the path of the folder just made.
        char pattern[] = "/tmp/kvltest.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { KVL::CDirectory::Delete(m_dir.c_str()); }

    std::string PathOf(const std::string& name) const { return m_dir + "/" + name; }
    void WriteRaw(const std::string& name, const std::string& bytes) const {
        // Truncating makes each call replace the whole file rather than append to it, and binary
        // mode writes the bytes unchanged.
        std::ofstream out(PathOf(name), std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    std::string ReadRaw(const std::string& name) const {
        std::ifstream in(PathOf(name), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string m_dir;
};
