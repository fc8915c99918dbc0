# Read by ctest after the discovered tests: the end-to-end cases of native
# response need root (network namespaces, cgroups), so they carry the label
# "root" beside "e2e".
set_tests_properties(
  [=[NativeResponseE2E.ProcessWordsMustBeSignedAndSignedOnesAct]=]
  [=[NativeIsolationE2E.SignedIsolateKeepsTheFleetUnIsolateAndARestartPastTheDeadlineRelease]=]
  [=[NativeIsolationE2E.AStartAfterARebootWithIsolationInForceIsolatesAgain]=]
  [=[NativeIsolationE2E.TheDeadlineIsArmedWithSystemdAndClearedOnUnIsolate]=]
  [=[NativeBlockE2E.AProgramIsCutNowAndLaterUntilUnblockedAndARestartAppliesItAgain]=]
  [=[NativeBlockE2E.AnInterpreterIsBlockedOnlyForTheTargetsTree]=]
  [=[NativeBlockE2E.AProgramNamedLikeAnInterpreterIsBlockedWithItsLaterProcesses]=]
  [=[NativeBlockE2E.LaterProcessesAreCaughtByTheFileWhateverItsName]=]
  [=[NativeScopeE2E.ADaemonIsProtectedByTheUnitSystemdReportsNotByACgroupName]=]
  [=[NativeScopeE2E.SystemdPlacesTheProcessesInAScopeAndHandsThemBackOnUnblock]=]
  [=[NativeScopeE2E.AStartAfterARebootPlacesTheProgramInANewScope]=]
  [=[NativeScopeE2E.ARefusalBySystemdIsAnsweredAndChangesNothing]=]
  [=[NativeScopeE2E.AnInterpretersTreeGetsAScopeOfItsOwn]=]
  [=[NativeBlockE2E.ABlockInACgroupAUserCouldMoveProcessesOutOfIsRefused]=]
  [=[NativeBlockE2E.RawAndPingSocketsOpenedBeforeTheBlockAreNamedAsNotCut]=]
  [=[NativeScopeE2E.AFolderNamedLikeTheScopeInADelegatedSubtreeIsNotTakenForIt]=]
  [=[NativeScopeE2E.EachUnitsProcessesGetAScopeOfTheirOwnAndAChildGoesBackWithItsParent]=]
  PROPERTIES LABELS "e2e;root")
