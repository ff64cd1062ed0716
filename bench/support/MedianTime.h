#pragma once

#include <functional>

// Runs `work` `runs` times and answers the median wall time in milliseconds.
double medianMs(int runs, const std::function<void()>& work);
