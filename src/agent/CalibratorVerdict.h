#pragma once

// How necessary a clarifying question at the end of a reply is, as the
// uncertainty calibrator judges it.
enum class CalibratorVerdict {
    necessary,
    preferable,
    unnecessary,
};
