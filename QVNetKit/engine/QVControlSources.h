#pragma once
// The engine's side of the control facade: the facade sits below the engine
// and reads the run manager, the policy registry and the lifecycle through
// sources that the engine installs when it starts. One installer a concern;
// each is called from the "control" row of the lifecycle table.

class QVRunManager;

void QVInstallControlSources(QVRunManager& run);
// The run manager's state, the egress address and the run's folders for
// the status views (QVControlSourceStatus.cpp).
void QVInstallEngineControlStatus(QVRunManager& run);
// The policy registry's policies and groups, and the running configuration's rules.
void QVInstallEngineControlPolicies(QVRunManager& run);
// The run identifier, the health snapshot and the profile hand-over.
void QVInstallEngineControlConfig(QVRunManager& run);
// The policy selections and the run's switches that the control actions change.
void QVInstallEngineControlActions(QVRunManager& run);
// The policy registry, the running configuration and the egress detector
// for the one-shot diagnostics.
void QVInstallEngineControlDiagnostics(QVRunManager& run);
