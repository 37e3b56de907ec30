// Linux implementation of the driver-facing OS layer.
