// Replaced by the driver binding.
