// Placeholder until the cross-deliverable tests are written.
