/*
 * Turns a FlashStep value into fixed text through a single switch that keeps no state, so the
 * pointer returned stays valid for the whole run and is not to be freed.
 */
#include "sequencer/FlashSteps.h"

const char* StepName(std::uint16_t step) {
  switch (step) {
    case StepStartup:
      return "start-up";
    case StepProbeCom1:
      return "probe COM1";
    // Steps 2 and 3 have no enumerator: StepProbe gets there by adding one to the port just
    // probed, so step and COM number must stay equal.
    case 2:
      return "probe COM2";
    case 3:
      return "probe COM3";
    case StepProbeCom4:
      return "probe COM4";
    case StepSummary:
      return "detection's summary";
    case StepIdle:
      return "idle";
    case StepBeginFlash:
      return "country check";
    case StepCutBoot:
      return "cut boot";
    case StepExpandBoot:
      return "expand boot";
    case StepReadyBoot:
      return "ready boot";
    case StepUploadBoot:
      return "upload boot";
    case StepVerdictBoot:
      return "verdict boot";
    case StepBetweenImages:
      return "between images";
    case StepCutMain:
      return "cut main";
    case StepExpandMain:
      return "expand main";
    case StepReadyMain:
      return "ready main";
    case StepUploadMain:
      return "upload main";
    case StepVerdictMain:
      return "verdict main";
    case StepRewriteNvram:
      return "settings rewrite";
    case StepFailure:
      return "failure";
    case StepClose:
      return "close";
    // Takes the gaps in the numbering, such as 23, with a non-null empty string.
    default:
      return "";
  }
}
