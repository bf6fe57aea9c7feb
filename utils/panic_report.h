#pragma once

// The frame report of a caught fault. The frames are taken at once on the failing task; their
// functions, source files and lines are read on the report's own task, which then writes the
// lines, so that the failing task (a session's receive loop, say) does not wait the second or
// so that the first read of the program's debug information takes.

#include <functional>
#include <string>

namespace utils {

using FrameLineSink = std::function<void(const std::string& line)>;

// Takes the frames of the calling stack, depth 0 being the caller of ReportPanicFrames, and
// hands them over. For depth 0 to 9, each frame whose function is known gives sink the line
// "%d frame :[func:%s,file:%s,line:%d]\n" with its function, source file and line; a frame
// without that information is left out and the depth still counts. The sink runs on the
// report's task, one report after another.
void ReportPanicFrames(FrameLineSink sink);

// Waits until every report handed over before the call is written.
void WaitPanicReports();

}  // namespace utils
