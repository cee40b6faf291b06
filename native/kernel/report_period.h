// The loop of the kernel services' periodic reports (sync, file system): a report is due every period,
// and each one says the time it was actually made, so a reporter woken late on a loaded machine says so
// (a pass at 10.6 s reports 10.6 s, printed "T+11s").
#pragma once

namespace zq6k {

// Calls report(seconds) once every `period` seconds of now() (seconds since the reporter started), with
// the seconds now() gave when the report became due, napping with nap() until then. Returns once report
// returns false (never, for the reporters of a running process).
template <typename Now, typename Nap, typename Report>
void ReportEveryPeriod(double period, Now now, Nap nap, Report report) {
  for (double due = period;; due += period) {
    double seconds;
    while ((seconds = now()) < due) nap();
    if (!report(seconds)) return;
  }
}

}  // namespace zq6k
