"""The main job of tovlex: an in-memory graph built and queried.

Grows with the engine; for now it shows that the module loads.
"""

import tovlex

print(f"tovlex {tovlex.__version__} loaded")
