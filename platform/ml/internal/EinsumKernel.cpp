// Einsum by direct summation over every label's range: correct for any equation
// (transposes, diagonals, sums, batched and outer products), meant for the small
// contractions exporters emit rather than for large products.

#include <algorithm>
#include <map>

#include "platform/ml/internal/Kernels.h"

namespace platform::ml::internal {

namespace {

// One operand's labels: letters, with "..." turned into labels of their own ('0' + k
// counted from the right, so ellipsis dims of different ranks line up).
std::vector<char> labelsOf(const Node& node, const std::string& term, std::int64_t rank, std::size_t& ellipsisRank) {
  // Evaluates an einsum equation on any number of operands of one element type by one loop over
  // every combination of label values, accumulating products in double. labelsOf turns each
  // operand's term into one label per dimension. kernelEinsum then resolves label sizes,
  // broadcasting size-1 ellipsis dims, picks the output labels, and gives each operand a stride
  // per label so one odometer walks all operands at once. Output labels lead the loop order, so
  // the iterations for one output element are consecutive and integer division finds its slot.
  std::vector<char> labels;
  const auto dots = term.find("...");
  std::string letters = term;
  if (dots != std::string::npos) letters.erase(dots, 3);
  for (char c : letters)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) fail(node, "invalid equation");
  if (dots == std::string::npos) {
    if (static_cast<std::int64_t>(letters.size()) != rank) fail(node, "the equation does not match an operand's rank");
    return {letters.begin(), letters.end()};
  }
  const std::int64_t extra = rank - static_cast<std::int64_t>(letters.size());
  // At most nine ellipsis dims fit the digit labels. extra=3 pushes '2','1','0', so the rightmost
  // ellipsis dim is '0' whatever the operand's rank.
  if (extra < 0 || extra > 9) fail(node, "the equation does not match an operand's rank");
  ellipsisRank = std::max(ellipsisRank, static_cast<std::size_t>(extra));
  labels.assign(term.begin(), term.begin() + static_cast<std::ptrdiff_t>(dots));
  for (std::int64_t k = extra; k > 0; --k) labels.push_back(static_cast<char>('0' + k - 1));
  labels.insert(labels.end(), term.begin() + static_cast<std::ptrdiff_t>(dots) + 3, term.end());
  return labels;
}

}  // namespace

void kernelEinsum(const Node& node, Inputs in, Outputs& out, RunContext&) {
  std::string equation;
  for (char c : node.attrString("equation", ""))
    if (c != ' ') equation += c;
  // Without an arrow, npos makes lhs the whole equation, and the output is chosen implicitly
  // below.
  const auto arrow = equation.find("->");
  const std::string lhs = equation.substr(0, arrow);
  std::vector<std::string> terms;
  for (std::size_t start = 0;;) {
    const auto comma = lhs.find(',', start);
    terms.push_back(lhs.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (terms.size() != in.size()) fail(node, "the equation names " + std::to_string(terms.size()) + " operands");
  std::size_t ellipsisRank = 0;
  std::vector<std::vector<char>> labels;
  std::map<char, std::int64_t> sizes;
  std::map<char, int> uses;
  ElementType type = input(node, in, 0).type;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const Tensor& x = input(node, in, t);
    if (x.type != type) fail(node, "operands of different element types");
    labels.push_back(labelsOf(node, terms[t], x.rank(), ellipsisRank));
    for (std::size_t d = 0; d < labels[t].size(); ++d) {
      const char l = labels[t][d];
      const std::int64_t size = x.shape[d];
      // A label seen again must keep its size; a letter repeated inside one term (a diagonal) also
      // comes through here.
      auto [it, fresh] = sizes.emplace(l, size);
      if (!fresh && it->second != size) {
        // Ellipsis labels may differ only where one side is 1, and the stored size becomes the
        // other: sizes 1 and 5 settle on 5 in either order.
        if (it->second == 1 && l >= '0' && l <= '9') it->second = size;  // broadcast ellipsis dims
        else if (!(size == 1 && l >= '0' && l <= '9')) fail(node, std::string("label '") + l + "' has two sizes");
      }
      ++uses[l];
    }
  }
  std::vector<char> outLabels;
  if (arrow != std::string::npos) {
    const std::string rhs = equation.substr(arrow + 2);
    const auto dots = rhs.find("...");
    std::string letters = rhs;
    if (dots != std::string::npos) letters.erase(dots, 3);
    for (char c : letters)
      if (!sizes.count(c) || (c >= '0' && c <= '9')) fail(node, "the output names a label no operand has");
    if (dots == std::string::npos) {
      outLabels.assign(rhs.begin(), rhs.end());
    } else {
      outLabels.assign(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(dots));
      for (std::size_t k = ellipsisRank; k > 0; --k) outLabels.push_back(static_cast<char>('0' + k - 1));
      outLabels.insert(outLabels.end(), rhs.begin() + static_cast<std::ptrdiff_t>(dots) + 3, rhs.end());
    }
  } else {
    for (std::size_t k = ellipsisRank; k > 0; --k) outLabels.push_back(static_cast<char>('0' + k - 1));
    // Implicit output: ellipsis dims first, then letters used exactly once in ascending character
    // order, uppercase before lowercase, so 'ij,jk' yields 'ik'.
    for (const auto& [l, n] : uses)
      if (n == 1 && !(l >= '0' && l <= '9')) outLabels.push_back(l);
  }
  // Every label, output labels first; the loop runs over all of their ranges.
  std::vector<char> all = outLabels;
  for (const auto& [l, size] : sizes)
    if (std::find(all.begin(), all.end(), l) == all.end()) all.push_back(l);
  std::map<char, std::size_t> position;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Labels after the output ones are distinct map keys not already in all, so a repeat can only
    // come from the output.
    if (position.count(all[i])) fail(node, "the output repeats a label");
    position[all[i]] = i;
  }
  std::vector<std::int64_t> ranges, outShape;
  for (char l : all) ranges.push_back(sizes[l]);
  for (char l : outLabels) outShape.push_back(sizes[l]);
  std::int64_t total = 0;
  // total is the iteration count, the product of every label's range.
  if (!checkedCount(ranges, total, std::int64_t{1} << 32)) fail(node, "the contraction is too large");
  // Per operand: its element stride for each label position (0 where a broadcast dim).
  std::vector<std::vector<std::int64_t>> strides(in.size(), std::vector<std::int64_t>(all.size(), 0));
  for (std::size_t t = 0; t < in.size(); ++t) {
    const auto s = contiguousStrides(in[t]->shape);
    for (std::size_t d = 0; d < labels[t].size(); ++d)
      if (in[t]->shape[d] != 1 || sizes[labels[t][d]] == 1) strides[t][position[labels[t][d]]] += s[d];
  }
  Tensor y = Tensor::allocate(type, outShape);
  std::vector<double> acc(static_cast<std::size_t>(y.count), 0.0);
  // inner is the product of the summed labels' ranges. For 'ij,jk->ik' with i=2, j=3, k=4, all is
  // i,k,j and inner=3, so iteration 17 adds to acc[17/3]=acc[5], that is i=1, k=1.
  const std::int64_t inner = product(ranges, outLabels.size(), ranges.size());
  std::vector<std::int64_t> index(all.size(), 0), at(in.size(), 0);
  for (std::int64_t i = 0; i < total; ++i) {
    double v = 1;
    for (std::size_t t = 0; t < in.size(); ++t) v *= loadAsDouble(in[t]->data, type, at[t]);
    acc[static_cast<std::size_t>(inner ? i / inner : 0)] += v;
    // Odometer step: the last label changes fastest. Each increment adds that label's stride to
    // every operand offset, and a wrap subtracts range*stride, resets the index and carries one
    // position left.
    for (std::size_t d = all.size(); d > 0; --d) {
      for (std::size_t t = 0; t < in.size(); ++t) at[t] += strides[t][d - 1];
      if (++index[d - 1] < ranges[d - 1]) break;
      for (std::size_t t = 0; t < in.size(); ++t) at[t] -= strides[t][d - 1] * ranges[d - 1];
      index[d - 1] = 0;
    }
  }
  // Sums are converted to the element type only once, at the end.
  for (std::int64_t j = 0; j < y.count; ++j) storeFromDouble(y.data, type, j, acc[static_cast<std::size_t>(j)]);
  out[0] = std::move(y);
}

}  // namespace platform::ml::internal
