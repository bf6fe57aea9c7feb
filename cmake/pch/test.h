// What test code reads on top of the libraries' headers: GoogleTest and GoogleMock.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "library.h"
