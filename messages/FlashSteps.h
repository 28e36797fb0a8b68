#pragma once

#include <cstdint>

// The sequencer's steps by name: the values of FlashStep that have a step. The operations that
// lead the sequencer on themselves (the probe, the extraction and expansion of an image, the
// upload's end events) name their next step from here, as the sequencer does. Every other
// value makes a tick do nothing.
enum TFlashStep : std::uint16_t {
  StepStartup = 0,
  StepProbeCom1 = 1,
  StepProbeCom4 = 4,
  StepSummary = 5,
  StepIdle = 20,
  StepBeginFlash = 21,
  StepCutBoot = 22,
  StepExpandBoot = 24,
  StepReadyBoot = 25,
  StepUploadBoot = 30,
  StepVerdictBoot = 40,
  StepBetweenImages = 50,
  StepCutMain = 52,
  StepExpandMain = 54,
  StepReadyMain = 55,
  StepUploadMain = 60,
  StepVerdictMain = 70,
  StepRewriteNvram = 90,
  StepFailure = 95,
  StepClose = 99,
};
