#include "tools/publish/tool.h"
namespace publish {
const char kCheckLiveHelp[] = "x\n";
int RunCheckLive(const ParsedArguments&) { return kFailed; }
}
