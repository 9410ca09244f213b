// The data protection service tests run each test in a temporary home of
// its own, HOME pointing at it and XDG_DATA_HOME unset, and call the
// service in-process.
#pragma once

#include <gtest/gtest.h>

#include "protect/dpapi.h"
#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/formats.h"
#include "tests/support/service.h"

class ProtectTest : public ::testing::Test {
protected:
    const std::string& root() const
    {
        return home_.root();
    }
    const std::string& home() const
    {
        return home_.home();
    }
    const std::string& store() const
    {
        return home_.store();
    }
    std::string current_key() const
    {
        return home_.current_key();
    }

private:
    temporary_home home_{"protect"};
};
