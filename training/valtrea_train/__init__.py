"""Training valtrea's models: float32 PyTorch mirrors of the engine, data, trainers and the exporter."""
