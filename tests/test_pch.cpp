// The precompiled header's own unit: the test programs reuse what it builds.
