/*
 * Checks the z-score detector's running mean and population deviation on 10,000 lognormal samples
 * against python3's statistics module, to a relative 1e-9. Each sample is fed to the detector and
 * written to a temporary file with %.17g, enough digits to read the same double back. Python's two
 * figures are then read from a pipe.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

#include "anomaly/detector.h"

namespace anomaly_python_test {

using namespace kestrune;

// The z-score baseline of a random 10,000-point series against Python's
// statistics.fmean and statistics.pstdev (the Debian python3).
TEST(ZScoreAgainstPython, TheBaselineMatchesFmeanAndPstdev) {
  if (::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  char path[] = "/tmp/kestrune-anomaly-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::mt19937_64 rng(20261213);
  std::lognormal_distribution<double> dist(3.0, 1.2);
  anomaly::ZScoreDetector d(1e9, 0, std::chrono::seconds(0));
  {
    std::ofstream out(path);
    char buf[64];
    for (int i = 0; i < 10000; ++i) {
      double x = dist(rng);
      d.observe(*types::Timestamp::from_unix(i), x);
      std::snprintf(buf, sizeof buf, "%.17g\n", x);
      out << buf;
    }
  }
  const std::string cmd = std::string(
                              "python3 -c 'import statistics, sys; v = [float(l) for l in open(sys.argv[1])]; "
                              "print(repr(statistics.fmean(v)), repr(statistics.pstdev(v)))' ") +
                          path;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  double mean = 0, pstdev = 0;
  int read = std::fscanf(p, "%lf %lf", &mean, &pstdev);
  ::pclose(p);
  ::unlink(path);
  ASSERT_EQ(read, 2);
  EXPECT_NEAR(d.mean(), mean, 1e-9 * std::abs(mean));
  EXPECT_NEAR(std::sqrt(d.m2() / static_cast<double>(d.count())), pstdev, 1e-9 * pstdev);
}

}  // namespace anomaly_python_test
