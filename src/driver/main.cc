// gaspall FONT: gives a TrueType font a gasp table that asks for grid-fitting
// and grayscale rendering at every size, keeping the original beside it.
#include "driver/platform.h"
#include "driver/report.h"
#include "driver/run.h"
#include "io/failure.h"

int main(int argc, char** argv) {
  // The failure route is in place before the run: the EOutOfMemory instance
  // exists from static initialisation, and every failure lands here.
  gaspall::IgnoreFileSizeSignal();
  try {
    gaspall::Run(argc, argv);
  } catch (const gaspall::Raised& raised) {
    gaspall::ReportException(*raised.Error, raised.Location);
    gaspall::EndProcess(1);
  }
  return 0;
}
