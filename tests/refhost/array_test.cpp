#include <gtest/gtest.h>
#include "qvmpi/refhost.hpp"
using qvhost::Array;
TEST(Smoke, Scalar) {
    Array a = Array::scalar(3);
    EXPECT_EQ(a.classId(), kyDOUBLE_CLASS);
    EXPECT_TRUE(kyIsIntScalar(a.get()));
}
