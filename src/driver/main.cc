// gaspall FONT (or gaspall OPTIONS FONT...): gives a TrueType font a gasp table that asks for grid-fitting
// and grayscale rendering at every size, keeping the original beside it.
#include "driver/report.h"
#include "driver/run.h"
#include "io/failure.h"
#include "io/platform.h"

int main(int argc, char** argv) {
  // Before anything else: no file may become standard output, and every
  // failure from here on ends in the report (the EOutOfMemory instance exists
  // from static initialisation).
  gaspall::PrepareProcess();
  gaspall::SetRaiseHandler(gaspall::ReportAndEnd);
  const gaspall::Arguments arguments = gaspall::CommandLineArguments(argc, argv);
  if (!gaspall::IsPlainRun(arguments)) gaspall::EndProcess(gaspall::RunWithOptions(arguments));
  gaspall::Run(gaspall::FontPathArgument(arguments));
  // Nothing is left to release or flush: the image dies with the process.
  gaspall::EndProcess(0);
}
