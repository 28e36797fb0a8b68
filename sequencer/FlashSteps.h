#pragma once

#include <cstdint>

// The sequencer's steps by name: the values of FlashStep that have a step. Only the sequencer
// and the station that drives it go by them; every other value makes a tick do nothing.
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

// A step's name as a record of the run shows it ("probe COM2", "upload main"); empty for a
// value without a step.
const char* StepName(std::uint16_t step);
