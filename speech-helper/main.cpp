// quorvalen-speech-helper: `transcribe` answers one request from standard input, `serve`
// answers one request per input line until the input ends.
#include "speech-helper/SpeechHelper.h"

int main(int argc, char** argv) { return QuorvalenSpeechHelper::run(argc, argv); }
