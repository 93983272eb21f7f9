// The precompiled header of the test executables: the library set and GoogleTest.
#pragma once

#include "src.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
