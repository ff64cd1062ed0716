/*
 * Times each run on its own, then sorts to find the middle.
 */
#include "MedianTime.h"

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

double medianMs(int runs, const std::function<void()>& work)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    // Four runs take index 2, the upper middle; zero runs make at() throw.
    return times.at(times.size() / 2);
}
