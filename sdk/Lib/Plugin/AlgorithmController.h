#pragma once
// Base of the user-interface controllers the host shows for a running algorithm.
namespace Tessarin {

class Algorithm;

class AlgorithmController {
public:
  explicit AlgorithmController(Algorithm* algorithm);
  virtual ~AlgorithmController();
  AlgorithmController(AlgorithmController const&) = delete;
  AlgorithmController& operator=(AlgorithmController const&) = delete;

  Algorithm* algorithm() const { return m_algorithm; }

private:
  Algorithm* m_algorithm;
};

}  // namespace Tessarin
