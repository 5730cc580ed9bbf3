// The stand-in driver.
