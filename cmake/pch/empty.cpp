// The unit that carries a precompiled header set (see cmake/OlvarnTargets.cmake); it has no code.
