// Linux implementation of the socket layer.
