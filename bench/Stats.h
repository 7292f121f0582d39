#pragma once

#include <cstddef>
#include <map>
#include <ostream>
#include <string>
#include <vector>

// Order statistics of one figure's samples.
struct Summary {
    std::size_t count = 0;
    double median = 0;
    double p90 = 0;
    double min = 0;
    double max = 0;
};

// Median (mean of the two middle samples for an even count), p90 by nearest rank. An empty list
// gives a zero count.
Summary Summarize(std::vector<double> samples);

// The benchmark's samples: "<figure> <value>" lines, several per figure, and "env <name> <text>"
// lines that describe the machine. Other lines are ignored.
struct SampleSet {
    std::map<std::string, std::vector<double>> figures;
    std::map<std::string, std::string> environment;
};
SampleSet ReadSamples(const std::string& path);

// Prints the table of every known figure present in the set and writes the same as JSON.
// Returns false when the JSON file cannot be written.
bool Report(const SampleSet& samples, std::ostream& table, const std::string& jsonPath);
